/*
 * Fills a test database row by row and checks the figures that build_overview computes from it.
 * The fixture opens the database and creates three projects; the helpers then write ideas and
 * events straight into it, so each test picks the status, scope, project and time that matter to
 * it. Every reading runs build_overview again, which lets a test add events step by step and
 * follow the total. The last test removes a table to see the error come back.
 */
#include <ctime>

#include "noverra/dashboard.hpp"
#include "support/fixture.hpp"
#include "support/idea_seed.hpp"
#include "support/insight_rows.hpp"

namespace noverra::test {
namespace {

using namespace insight;

// The UTC date `days` days ago as "YYYY-MM-DD".
std::string date_days_ago(int days) {
    // Whole days of 86400 seconds are taken off the current time, and the first ten characters of
    // the timestamp are its date. Callers append their own time of day, such as "T23:59:59Z".
    return format_timestamp(static_cast<int64_t>(std::time(nullptr)) - int64_t{days} * 86400).substr(0, 10);
}

class OverviewTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
        a = *ensure_project(db, "/work/a");
        b = *ensure_project(db, "/work/b");
        c = *ensure_project(db, "/work/c");
    }
    // Without a project the scope becomes "global", whatever was passed. The name falls back to
    // the id and the other texts are empty, so two ideas have the same words only where a test
    // gives them the same name.
    void idea(const std::string& id, std::optional<int64_t> project, const std::string& status = "reviewed",
              const std::string& scope = "project", const std::string& name = "") {
        IdeaSeed r;
        r.id = id;
        r.name = name.empty() ? id : name;
        r.description = r.body = "";
        r.project_id = project;
        r.status = status;
        r.scope = project ? scope : "global";
        seed_idea(db, r);
    }
    void event(const std::string& kind, std::optional<std::string> memory, std::optional<int64_t> project,
               std::optional<std::string> detail = std::nullopt, std::optional<std::string> at = std::nullopt) {
        // The assertion leaves only this helper when it fails; the calling test goes on and is
        // marked as failed.
        ASSERT_TRUE(db.execute("INSERT INTO events (at, kind, memory_id, project_id, detail) VALUES (?1, ?2, ?3, ?4, ?5)",
                               at.value_or(now_timestamp()), kind, memory, project, detail)
                        .ok());
    }
    // ASSERT macros cannot be used in a function that returns a value. A failure is therefore
    // recorded with its full error, and the test continues with a default Overview.
    Overview overview() {
        auto r = build_overview(db);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_form());
        return r.ok() ? *r : Overview{};
    }
    uint64_t uses() { return overview().cross_project_uses_7d; }
    Database db;
    int64_t a = 0, b = 0, c = 0;
};

// A fixture of its own, because OverviewTest creates three projects and the list must be empty
// here.
class OverviewEmptyTest : public NoverraTest {};

TEST_F(OverviewEmptyTest, EverythingZero) {
    Database db = open_db();
    auto o = build_overview(db);
    ASSERT_TRUE(o.ok());
    EXPECT_TRUE(o->projects.empty());
    EXPECT_EQ(o->inbox, 0);
    EXPECT_EQ(o->suggestions, 0u);
    EXPECT_EQ(o->memories, 0);
    EXPECT_EQ(o->global, 0);
    EXPECT_EQ(o->sessions_7d, 0);
    EXPECT_EQ(o->cross_project_uses_7d, 0u);
}

TEST_F(OverviewTest, IdeaCountsAndSuggestions) {
    idea("m1", a, "new");
    idea("m2", a, "reviewed");
    idea("m3", a, "pinned", "global");
    idea("m4", std::nullopt, "reviewed");
    idea("m5", std::nullopt, "new");
    idea("m6", std::nullopt, "archived");
    idea("m7", b, "reviewed", "project", "alpha beta gamma");
    idea("m8", c, "reviewed", "project", "alpha beta gamma");
    auto o = overview();
    // The inbox holds the two "new" ideas, m1 and m5. Of the eight ideas only the archived m6 is
    // missing from the 7 memories. Three unarchived ideas have global scope (m3, m4, m5), yet 2
    // are expected, so scope alone does not decide. The one suggestion matches the one pair with
    // equal names in two projects, m7 and m8.
    EXPECT_EQ(o.inbox, 2);
    EXPECT_EQ(o.memories, 7);
    EXPECT_EQ(o.global, 2);
    EXPECT_EQ(o.suggestions, 1u);
    auto listed = list_projects(db);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(o.projects.size(), listed->size());
    for (size_t i = 0; i < o.projects.size(); ++i) {
        EXPECT_EQ(o.projects[i].project.id, (*listed)[i].project.id);
        EXPECT_EQ(o.projects[i].memories, (*listed)[i].memories);
    }
}

TEST_F(OverviewTest, ChatsOfTheLastWeek) {
    int64_t removed = *ensure_project(db, "/work/removed");
    ASSERT_TRUE(db.execute("UPDATE projects SET hidden_at = ?1 WHERE id = ?2", now_timestamp(), removed).ok());
    struct Row {
        const char* id;
        std::optional<int64_t> project;
        std::string started_at;
        bool hidden;
        bool counts;
    };
    // The chat "removed-project" is not hidden itself; its project is, and that alone keeps it
    // out.
    const Row rows[] = {
        {"now", a, now_timestamp(), false, true},
        {"no-project", std::nullopt, now_timestamp(), false, true},
        {"removed-chat", a, now_timestamp(), true, false},
        {"removed-project", removed, now_timestamp(), false, false},
        {"eight-days", a, date_days_ago(8) + "T12:00:00Z", false, false},
        // The threshold day compares as text ("T" after " "): its first second counts.
        {"threshold-day", a, date_days_ago(7) + "T00:00:00Z", false, true},
        {"day-before", a, date_days_ago(8) + "T23:59:59Z", false, false},
    };
    int64_t want = 0;
    for (const auto& r : rows) {
        ChatRow chat;
        chat.id = r.id;
        chat.project_id = r.project;
        chat.started_at = r.started_at;
        if (r.hidden) chat.hidden_at = now_timestamp();
        insert_chat(db, chat);
        // The flag adds 0 or 1, so the table itself gives the expected number: "now", "no-project"
        // and "threshold-day" make 3.
        want += r.counts;
    }
    EXPECT_EQ(overview().sessions_7d, want);
}

TEST_F(OverviewTest, UsesFromAnotherProject) {
    idea("ma", a);
    idea("mb", b);
    idea("mg", std::nullopt);
    // Five uses of ma in b count once, because a pair of idea and using project counts, not the
    // event. The use in c below is a second pair.
    for (int i = 0; i < 5; ++i) event("used", std::string("ma"), b);
    EXPECT_EQ(uses(), 1u);
    event("used", std::string("ma"), c);
    EXPECT_EQ(uses(), 2u);
    // From its own project, or of an idea without a project: never.
    event("used", std::string("ma"), a);
    event("used", std::string("mg"), b);
    event("used", std::string("mg"), std::nullopt);
    EXPECT_EQ(uses(), 2u);
    // Without a project: once for the idea.
    event("used", std::string("ma"), std::nullopt);
    event("used", std::string("ma"), std::nullopt);
    EXPECT_EQ(uses(), 3u);
    // Without an idea: nothing.
    event("used", std::nullopt, b);
    EXPECT_EQ(uses(), 3u);
}

TEST_F(OverviewTest, SearchesCountTheIdeasTheyReturned) {
    idea("ma", a);
    idea("mb", b);
    // The ids are separated by commas, and the empty entries between and after them are skipped:
    // this detail gives ma and mb, two pairs with project c.
    event("searched", std::nullopt, c, std::string("ma,,mb,"));
    EXPECT_EQ(uses(), 2u);
    // A vanished id, a blank around an id and an empty detail add nothing.
    event("searched", std::nullopt, c, std::string("gone, ma"));
    event("searched", std::nullopt, c, std::string(""));
    event("searched", std::nullopt, c, std::nullopt);
    EXPECT_EQ(uses(), 2u);
    // The searching project's own idea does not count; the other one does.
    event("searched", std::nullopt, a, std::string("ma,mb"));
    // ma and mb in c from before, plus mb in a, make 3.
    EXPECT_EQ(uses(), 3u);
}

TEST_F(OverviewTest, OnlyUsesAndSearchesOfTheWindow) {
    // Each event below has an idea of its own, so one that counted by mistake would add a new pair
    // instead of vanishing in an existing one.
    idea("ma", a);
    idea("mb", a);
    idea("mc", a);
    idea("md", a);
    event("used", std::string("ma"), b, std::nullopt, date_days_ago(8) + "T23:59:59Z");
    event("created", std::string("mb"), b);
    event("shared", std::string("mb"), b);
    EXPECT_EQ(uses(), 0u);
    event("used", std::string("mc"), b, std::nullopt, date_days_ago(7) + "T00:00:00Z");
    event("searched", std::nullopt, b, std::string("md"), date_days_ago(3) + "T10:00:00Z");
    EXPECT_EQ(uses(), 2u);
}

TEST_F(OverviewTest, FirstFailingStepEndsIt) {
    // The error must name the missing table, which shows that the failure is passed on and not
    // turned into a zero.
    ASSERT_TRUE(db.exec("DROP TABLE events").ok());
    auto r = build_overview(db);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full_form().find("events"), std::string::npos);
}

}  // namespace
}  // namespace noverra::test
