/*
 * Fills a database with projects, sessions and daily usage rows, builds a usage report from it and
 * checks the report's fields and its JSON text. The fixture's helpers write the rows, and they
 * must run before report(), which reads what is stored at that moment. Usage rows carry a session
 * id, a day, a folder and a file; the report groups them by day, by chat and by project. A chat
 * finds its project through its session row or, failing that, through the native_dirs entry of its
 * folder. Splitting of comma-separated lists is checked on its own, without the database.
 */
#include <time.h>


#include "noverra/usage.hpp"
#include "support/fixture.hpp"
#include "support/time_zone.hpp"
#include "support/usage_seed.hpp"

namespace noverra::test {
namespace {

using Strings = std::vector<std::string>;

// Holds the database and the time zone for one test. In a POSIX zone string the sign is reversed,
// so UTC-14 lies 14 hours ahead of UTC: from 10:00 UTC onward the local date is already the next
// one. Code that took the UTC day for the local day would fail the tests that use day() during
// those hours.
class UsageReportTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
    }
    // The local day `n` days before today.
    static std::string day(int n) { return local_day_before(n); }
    // Adds one usage row. The report counts input and cache_write together as input_new, so input
    // 10 with cache_write 30 shows up as 40. Tests give a file under the session's subagents
    // folder to add a second transcript to the same chat.
    void usage(const std::string& session, const std::string& day_text, int64_t input, int64_t output,
               int64_t cache_write = 0, int64_t cache_read = 0, int64_t calls = 1,
               const std::string& model = "claude-x", const std::string& dir = "/c/projects/-work-app",
               const std::string& file = "") {
        seed_usage(db, {session, day_text, input, output, cache_write, cache_read, calls, model, dir, file});
    }
    // A hidden project is one whose hidden_at is not null; the text in it does not matter to these
    // tests. A failed ASSERT leaves only this helper, and the calling test runs on with the
    // failure recorded.
    void project(int64_t id, const std::string& name, bool hidden = false) {
        ASSERT_TRUE(db.execute("INSERT INTO projects (id, root, name, created_at, hidden_at) VALUES (?1, ?2, ?3, 't', ?4)",
                               id, "/work/" + name, name, hidden ? std::optional<std::string>("t") : std::nullopt)
                        .ok());
    }
    // Without a call to this, a chat exists only through its usage rows. A project_id without a
    // matching project is possible only when foreign key checks are off.
    void session(const std::string& id, std::optional<int64_t> project_id, std::optional<std::string> title,
                 std::optional<std::string> first_prompt, bool hidden = false) {
        ASSERT_TRUE(db.execute("INSERT INTO sessions (id, project_id, title, first_prompt, started_at, hidden_at) "
                               "VALUES (?1, ?2, ?3, ?4, 't', ?5)",
                               id, project_id, title, first_prompt,
                               hidden ? std::optional<std::string>("t") : std::nullopt)
                        .ok());
    }
    // Records a failure and returns an empty report when the build fails, since ASSERT cannot be
    // used in a function with a result. Callers therefore check sizes with ASSERT before they
    // index into the lists.
    UsageReport report(std::optional<uint32_t> days) {
        auto r = build_usage_report(db, days);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_form());
        return r.ok() ? *r : UsageReport{};
    }
    static Strings chat_ids(const UsageReport& r) {
        Strings out;
        for (const auto& c : r.chats) out.push_back(c.id);
        return out;
    }
    // Far from UTC, so that the local day and the UTC day differ for half of the day.
    ScopedTimeZone tz{"UTC-14"};
    // Declared after tz, so it is destroyed first, while the test's time zone is still in force.
    Database db;
};

// A text with n commas gives n + 1 pieces. Nothing is trimmed or dropped, so the empty text gives
// one empty piece and a single comma gives two.
TEST(SplitList, KeepsEveryPiece) {
    struct Case {
        std::string text;
        Strings want;
    };
    const Case cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {",", {"", ""}},
        {" a , b", {" a ", " b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_list(c.text), c.want) << c.text;
}

TEST_F(UsageReportTest, NoScanYet) {
    auto r = report(std::nullopt);
    EXPECT_FALSE(r.updated_at);
    // The whole text is compared, so key order and the explicit nulls count too. Totals are
    // present with zeros even when there are no rows.
    EXPECT_EQ(to_json(r).dump(),
              R"({"updated_at":null,"since":null,"totals":{"input_new":0,"output":0,"cache_read":0,"calls":0},)"
              R"("days":[],"chats":[],"projects":[]})");
}

TEST_F(UsageReportTest, PeriodCoversTheLastLocalDays) {
    const std::string s = "aaaaaaaa-0000-4000-8000-000000000000";
    // Input 1 on each day makes the total input_new equal to the number of days in the period,
    // which the loop below relies on.
    for (int n : {0, 1, 6, 7, 400}) usage(s, day(n), 1, 0);
    ASSERT_TRUE(set_setting(db, "usage_updated_at", "2025-03-01T00:00:00Z").ok());
    struct Case {
        std::optional<uint32_t> days;
        Strings want;
    };
    // A period of n days is today and the n - 1 days before it: 7 includes day(6) and leaves out
    // day(7). Zero acts like 1. 4000000000 is beyond a signed 32-bit integer and must reach back
    // to the oldest row instead of wrapping round.
    const Case cases[] = {
        {1, {day(0)}},
        {0, {day(0)}},
        {2, {day(1), day(0)}},
        {7, {day(6), day(1), day(0)}},
        {std::nullopt, {day(400), day(7), day(6), day(1), day(0)}},
        {4000000000u, {day(400), day(7), day(6), day(1), day(0)}},
    };
    for (const auto& c : cases) {
        auto r = report(c.days);
        Strings got;
        for (const auto& d : r.days) got.push_back(d.day);
        EXPECT_EQ(got, c.want) << (c.days ? std::to_string(*c.days) : "all");
        // since is the oldest day with usage overall and does not move with the period, unlike
        // first_day and last_day of the chat below.
        EXPECT_EQ(r.since, day(400));
        EXPECT_EQ(r.updated_at, "2025-03-01T00:00:00Z");
        EXPECT_EQ(r.totals.input_new, static_cast<int64_t>(c.want.size()));
        ASSERT_EQ(r.chats.size(), 1u);
        EXPECT_EQ(r.chats[0].first_day, c.want.front());
        EXPECT_EQ(r.chats[0].last_day, c.want.back());
    }
}

TEST_F(UsageReportTest, DaysSumAndCountDistinctChats) {
    const std::string a = "aaaaaaaa-0000-4000-8000-000000000000", b = "bbbbbbbb-0000-4000-8000-000000000000";
    // For 2025-03-01 input_new is (10 + 30) + (1 + 3) + 100 + (1 + 1) = 146 and calls are 2 + 1 +
    // 5 + 1 = 9. Four rows belong to two chats, so chats is 2.
    usage(a, "2025-03-01", 10, 20, 30, 40, 2);
    usage(a, "2025-03-01", 1, 2, 3, 4, 1, "claude-y");
    usage(a, "2025-03-01", 100, 100, 0, 0, 5, "claude-x", "/c/projects/-work-app", a + "/subagents/agent-1.jsonl");
    usage(b, "2025-03-01", 1, 1, 1, 1, 1);
    usage(b, "2025-03-02", 7, 0, 0, 0, 1);
    auto r = report(std::nullopt);
    ASSERT_EQ(r.days.size(), 2u);
    auto json = to_json(r);
    EXPECT_EQ(json["days"].dump(),
              R"([{"day":"2025-03-01","input_new":146,"output":123,"cache_read":45,"calls":9,"chats":2},)"
              R"({"day":"2025-03-02","input_new":7,"output":0,"cache_read":0,"calls":1,"chats":1}])");
    EXPECT_EQ(json["totals"].dump(), R"({"input_new":153,"output":123,"cache_read":45,"calls":10})");
    // The sub-agent's transcript is counted with its chat.
    ASSERT_EQ(r.chats.size(), 2u);
    EXPECT_EQ(r.chats[0].id, a);
    // Chat a has 40 + 4 from its own transcript and 100 from the sub-agent's file.
    EXPECT_EQ(r.chats[0].sums.input_new, 144);
    EXPECT_EQ(r.chats[0].sums.calls, 8);
    Strings models = r.chats[0].models;
    // Sorted in a copy, because the order of the models is not part of what is checked.
    std::sort(models.begin(), models.end());
    EXPECT_EQ(models, (Strings{"claude-x", "claude-y"}));
}

TEST_F(UsageReportTest, ChatTitlesProjectsAndKnownMarks) {
    project(1, "app");
    project(2, "gone", true);
    project(3, "native");
    ASSERT_TRUE(db.exec("INSERT INTO native_dirs (dir, cwd, project_id) VALUES ('/c/projects/-work-native', '/work/native', 3)").ok());
    // 86 characters in 87 bytes. The expected title is 79 letters and an ellipsis, so the limit of
    // 80 characters includes the ellipsis.
    const std::string long_prompt = std::string(85, 'e') + "\xC3\xA9";
    struct Case {
        std::string id;
        bool has_session;
        std::optional<int64_t> project;
        std::optional<std::string> title, first_prompt;
        bool hidden;
        std::string dir;
        // Expected:
        std::string title_want;
        std::optional<int64_t> project_want;
        std::optional<std::string> name_want;
        bool known;
    };
    const std::string app = "/c/projects/-work-app", native = "/c/projects/-work-native";
    // A title wins over the first prompt, and a blank title does not fall back to it. Without a
    // title the first non-blank line of the prompt is used, trimmed, and otherwise "Chat" with the
    // start of the id. known needs a session row that is not hidden and whose project is not
    // hidden; project 99, which has no row, does not prevent it. A session without a project takes
    // the folder's, as c9000000 shows.
    const Case cases[] = {
        {"c1000000-0000", true, 1, "Fix the build", "ignored", false, app, "Fix the build", 1, "app", true},
        {"c2000000-0000", true, 1, std::nullopt, "\n  \n  First line  \nsecond", false, app, "First line", 1, "app", true},
        {"c3000000-0000", true, 1, "  ", "not used when a title exists", false, app, "Chat c3000000", 1, "app", true},
        {"c4000000-0000", true, std::nullopt, std::nullopt, long_prompt, false, app,
         std::string(79, 'e') + "\u2026", std::nullopt, std::nullopt, true},
        {"c5000000-0000", true, 1, "Removed chat", std::nullopt, true, app, "Removed chat", 1, "app", false},
        {"c6000000-0000", true, 2, "Removed project", std::nullopt, false, app, "Removed project", 2, "gone", false},
        {"c7000000-0000", false, std::nullopt, std::nullopt, std::nullopt, false, native, "Chat c7000000", 3, "native", false},
        {"c8000000-0000", false, std::nullopt, std::nullopt, std::nullopt, false, app, "Chat c8000000", std::nullopt, std::nullopt, false},
        {"c9000000-0000", true, std::nullopt, "Session wins", std::nullopt, false, native, "Session wins", 3, "native", true},
        {"ca000000-0000", true, 99, "Unknown project", std::nullopt, false, app, "Unknown project", 99, std::nullopt, true},
        {"cb", true, std::nullopt, std::nullopt, std::nullopt, false, app, "Chat cb", std::nullopt, std::nullopt, true},
    };
    ASSERT_TRUE(db.exec("PRAGMA foreign_keys = OFF").ok());  // one session points at a project that does not exist
    // Falling weights make the report list the chats in the order of the table, so that r.chats[i]
    // can be compared with cases[i].
    int64_t weight = 1000;
    for (const auto& c : cases) {
        if (c.has_session) session(c.id, c.project, c.title, c.first_prompt, c.hidden);
        usage(c.id, "2025-03-01", weight--, 0, 0, 0, 1, "claude-x", c.dir);
    }
    auto r = report(std::nullopt);
    ASSERT_EQ(r.chats.size(), std::size(cases));
    for (size_t i = 0; i < r.chats.size(); ++i) {
        const auto& c = cases[i];
        const auto& got = r.chats[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(got.id, c.id);
        EXPECT_EQ(got.title, c.title_want);
        EXPECT_EQ(got.project_id, c.project_want);
        EXPECT_EQ(got.project_name, c.name_want);
        EXPECT_EQ(got.known, c.known);
    }
}

// A chat without a row of its own takes the largest project among the folders of
// its files that have usage in the period, and the models of those files.
TEST_F(UsageReportTest, FolderProjectOfAChatSpreadOverFolders) {
    project(3, "three");
    project(5, "five");
    project(9, "nine");
    // The last folder is known but has no project, so it must not take part in the choice.
    ASSERT_TRUE(db.exec("INSERT INTO native_dirs (dir, cwd, project_id) VALUES ('/c/p/-three', '/w/3', 3), "
                        "('/c/p/-five', '/w/5', 5), ('/c/p/-nine', '/w/9', 9), ('/c/p/-none', '/w/0', NULL)")
                    .ok());
    const std::string s = "dddddddd-0000-4000-8000-000000000000";
    usage(s, day(0), 1, 0, 0, 0, 1, "claude-b", "/c/p/-three");
    usage(s, day(1), 1, 0, 0, 0, 1, "claude-a", "/c/p/-five", s + "/subagents/agent-1.jsonl");
    usage(s, day(0), 1, 0, 0, 0, 1, "claude-b", "/c/p/-none", s + "/subagents/agent-2.jsonl");
    usage(s, day(30), 1, 0, 0, 0, 1, "claude-c", "/c/p/-nine", s + "/subagents/agent-3.jsonl");
    struct Case {
        std::optional<uint32_t> days;
        std::optional<int64_t> project;
        std::optional<std::string> name;
        Strings models;
    };
    // The greatest project id wins, not the greatest usage, which is equal in all rows. Over all
    // days that is 9; within 7 days the row of day 30 drops out and 5 is left; today alone leaves
    // 3 and the folder without a project.
    const Case cases[] = {
        {std::nullopt, 9, "nine", {"claude-a", "claude-b", "claude-c"}},
        {7, 5, "five", {"claude-a", "claude-b"}},
        {1, 3, "three", {"claude-b"}},
    };
    for (const auto& c : cases) {
        auto r = report(c.days);
        ASSERT_EQ(r.chats.size(), 1u);
        EXPECT_EQ(r.chats[0].project_id, c.project);
        EXPECT_EQ(r.chats[0].project_name, c.name);
        Strings models = r.chats[0].models;
        std::sort(models.begin(), models.end());
        EXPECT_EQ(models, c.models);
        EXPECT_FALSE(r.chats[0].known);
        // The chat's usage goes to one project as a whole, although its files lie in several
        // folders.
        ASSERT_EQ(r.projects.size(), 1u);
        EXPECT_EQ(r.projects[0].project_id, c.project);
    }
}

TEST_F(UsageReportTest, OrderOfChatsAndProjects) {
    project(1, "one");
    project(2, "two");
    // Equal input_new + output: ids ascending, whatever the cache reads; a prefix first.
    session("b", 1, std::nullopt, std::nullopt);
    session("ab", 2, std::nullopt, std::nullopt);
    session("a", 2, std::nullopt, std::nullopt);
    // b, ab, a and z each come to 10, with ab reaching it as 2 + 2 of cache write + 6. The 900
    // cache reads of b must not move it up.
    usage("b", "2025-03-01", 5, 5, 0, 900);
    usage("ab", "2025-03-01", 2, 6, 2, 0);
    usage("a", "2025-03-01", 0, 10, 0, 1);
    usage("z", "2025-03-01", 10, 0);       // no project
    usage("big", "2025-03-01", 100, 100);  // no project
    usage("\xC3\xA9", "2025-03-01", 1, 0);  // bytes above ASCII sort last
    usage("small", "2025-03-01", 0, 1);
    auto r = report(std::nullopt);
    EXPECT_EQ(chat_ids(r), (Strings{"big", "a", "ab", "b", "z", "small", "\xC3\xA9"}));
    // Projects by input_new + output: no project 212, project 2 20, project 1 10.
    auto json = to_json(r);
    // The group without a project holds z, big, small and the non-ASCII id: input 10 + 100 + 0 + 1
    // = 111 and output 0 + 100 + 1 + 0 = 101.
    EXPECT_EQ(json["projects"].dump(),
              R"([{"project_id":null,"name":null,"input_new":111,"output":101,"cache_read":0,"calls":4,"chats":4},)"
              R"({"project_id":2,"name":"two","input_new":4,"output":16,"cache_read":1,"calls":2,"chats":2},)"
              R"({"project_id":1,"name":"one","input_new":5,"output":5,"cache_read":900,"calls":1,"chats":1}])");

    // Only usage is cleared. The sessions and projects stay, so b still belongs to project 1 and a
    // to project 2, while x has no session row.
    ASSERT_TRUE(db.exec("DELETE FROM usage_daily; DELETE FROM usage_files").ok());
    usage("b", "2025-03-01", 5, 5);
    usage("x", "2025-03-01", 5, 5);
    usage("a", "2025-03-01", 4, 6);
    // Equal sums: the group without a project first, then project ids ascending.
    json = to_json(report(std::nullopt));
    EXPECT_EQ(json["projects"].dump(),
              R"([{"project_id":null,"name":null,"input_new":5,"output":5,"cache_read":0,"calls":1,"chats":1},)"
              R"({"project_id":1,"name":"one","input_new":5,"output":5,"cache_read":0,"calls":1,"chats":1},)"
              R"({"project_id":2,"name":"two","input_new":4,"output":6,"cache_read":0,"calls":1,"chats":1}])");
}

TEST_F(UsageReportTest, ChatListIsCutAfterTotals) {
    project(1, "one");
    // One transaction spares a separate commit for each of the many inserts.
    ASSERT_TRUE(db.exec("BEGIN").ok());
    for (int i = 0; i < 600; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "chat%04d", i);
        // Odd numbers get a session in project 1 and even ones have none, which gives two project
        // groups of 300 chats.
        if (i % 2) session(id, 1, std::nullopt, std::nullopt);
        usage(id, day(0), i, 1, 0, 0, 1);
    }
    ASSERT_TRUE(db.exec("COMMIT").ok());
    auto r = report(7);
    // Chat i weighs i + 1, so the 500 kept are 599 down to 100. Totals, project counts and day
    // counts below still cover all 600.
    ASSERT_EQ(r.chats.size(), 500u);
    EXPECT_EQ(r.chats.front().id, "chat0599");
    EXPECT_EQ(r.chats.back().id, "chat0100");
    // The sum of 0 to 599, which is 179700.
    EXPECT_EQ(r.totals.input_new, 599 * 600 / 2);
    EXPECT_EQ(r.totals.calls, 600);
    ASSERT_EQ(r.projects.size(), 2u);
    EXPECT_EQ(r.projects[0].chats + r.projects[1].chats, 600);
    EXPECT_EQ(r.days.size(), 1u);
    EXPECT_EQ(r.days[0].chats, 600);
}

TEST_F(UsageReportTest, JsonForm) {
    project(4, "app");
    session("s1", 4, "Title", std::nullopt);
    usage("s1", "2025-03-01", 1, 2, 3, 4, 5);
    ASSERT_TRUE(set_setting(db, "usage_updated_at", "2025-03-02T00:00:00Z").ok());
    // Fixes the names and order of all keys. input_new is 1 + 3 = 4. The project's name is called
    // project_name in a chat but name in the projects list.
    EXPECT_EQ(to_json(report(std::nullopt)).dump(),
              R"({"updated_at":"2025-03-02T00:00:00Z","since":"2025-03-01",)"
              R"("totals":{"input_new":4,"output":2,"cache_read":4,"calls":5},)"
              R"("days":[{"day":"2025-03-01","input_new":4,"output":2,"cache_read":4,"calls":5,"chats":1}],)"
              R"("chats":[{"id":"s1","title":"Title","project_id":4,"project_name":"app","first_day":"2025-03-01",)"
              R"("last_day":"2025-03-01","input_new":4,"output":2,"cache_read":4,"calls":5,"models":["claude-x"],)"
              R"("known":true}],)"
              R"("projects":[{"project_id":4,"name":"app","input_new":4,"output":2,"cache_read":4,"calls":5,"chats":1}]})");
}

TEST_F(UsageReportTest, QueryFailureIsReturned) {
    ASSERT_TRUE(db.exec("DROP TABLE native_dirs").ok());
    // Called directly, because report() would record the expected error as a test failure.
    auto r = build_usage_report(db, std::nullopt);
    ASSERT_FALSE(r.ok());
    // The error must name the missing table, so the cause is not lost on the way up.
    EXPECT_NE(r.error().full_form().find("native_dirs"), std::string::npos);
}

}  // namespace
}  // namespace noverra::test
