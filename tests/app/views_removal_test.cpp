// The store reads behind the removal previews, the removed lists and the settings
// record.
#include <cstdlib>

#include "app/views_fixture.hpp"
#include "commands/maintenance_records.hpp"
#include "noverra/removed.hpp"

namespace noverra::test {
namespace {

using app::count_memories_by;
using app::read_settings;

// Calls the reading functions directly on the fixture's database, without a command in between,
// and compares the results as counts or as the JSON text of the records. The settings tests write
// rows and check how read_settings falls back to a default, keeps the briefing size within limits
// or fails. The removal tests seed ideas under a chat or project, count them through preview(), or
// hide and restore the owner and check what the lists report at each stage.
class ViewsRemovalTest : public ViewsTest {
protected:
    // This goes through set_setting with text values; a test that needs a value of another type
    // inserts the row itself.
    void setting(const std::string& key, const std::string& value) {
        ASSERT_TRUE(set_setting(db, key, value).ok());
    }
    // The three preview counts: accepted, proposed and global ideas.
    std::vector<int64_t> preview(std::string_view column, const app::CountValue& value) {
        std::vector<int64_t> out;
        for (auto condition : {app::REMOVAL_ACCEPTED, app::REMOVAL_PROPOSED, app::REMOVAL_GLOBAL}) {
            auto n = count_memories_by(db, column, value, condition);
            EXPECT_TRUE(n.ok()) << n.error().full_form();
            // A failed count adds -1, which no real count can be, so the result keeps its three
            // places and cannot equal an expected one.
            out.push_back(n.ok() ? *n : -1);
        }
        return out;
    }
};

TEST_F(ViewsRemovalTest, SettingsWithoutRowsHaveTheirDefaults) {
    auto s = read_settings(db);
    ASSERT_TRUE(s.ok()) << s.error().full_form();
    EXPECT_EQ(app::to_json(*s).dump(),
              R"({"briefing_chars":6000,"language":"auto","auto_ideas":true,"catch_up_ideas":false,"ideas_since":null})");
}

TEST_F(ViewsRemovalTest, SettingsReadOnlyTheExactWordsAndKeepAnEmptyLanguage) {
    struct Case {
        std::string key, value, want;  // want: the record's JSON value of that key
    };
    // Only the exact word off turns auto_ideas off and only on turns catch_up_ideas on; other
    // spellings leave the defaults, true and false. A briefing size of 100 is raised to 500, and
    // one that is no number becomes 6000. An empty ideas_since reads as null, but any other text
    // passes unchecked.
    const std::vector<Case> cases = {
        {"auto_ideas", "off", "false"},           {"auto_ideas", "Off", "true"},
        {"auto_ideas", "false", "true"},          {"catch_up_ideas", "on", "true"},
        {"catch_up_ideas", "On", "false"},        {"catch_up_ideas", "true", "false"},
        {"ideas_since", "", "null"},              {"ideas_since", "2025-01-01T00:00:00Z", R"("2025-01-01T00:00:00Z")"},
        {"ideas_since", "garbage", R"("garbage")"}, {"language", "", R"("")"},
        {"language", "es", R"("es")"},            {"briefing_chars", "100", "500"},
        {"briefing_chars", "+7000", "7000"},      {"briefing_chars", "lots", "6000"},
    };
    for (const auto& c : cases) {
        setting(c.key, c.value);
        auto s = read_settings(db);
        ASSERT_TRUE(s.ok()) << s.error().full_form();
        EXPECT_EQ(app::to_json(*s)[c.key].dump(), c.want) << c.key << "=" << c.value;
        // The row is removed again so that each case is read with no other setting stored.
        ASSERT_TRUE(db.execute("DELETE FROM settings WHERE key = ?1", c.key).ok());
    }
}

TEST_F(ViewsRemovalTest, BriefingSizeFromTheEnvironmentWinsOverTheSetting) {
    setting("briefing_chars", "700");
    ::setenv("NOVERRA_BRIEFING_CHARS", "9000", 1);
    // The record is read while the variable is set, and checked only after it is unset: a failed
    // ASSERT returns at once and would otherwise leave the variable to later tests.
    auto s = read_settings(db);
    ::unsetenv("NOVERRA_BRIEFING_CHARS");
    ASSERT_TRUE(s.ok());
    // The 9000 from the environment replaces the stored 700 and is then cut to the upper limit of
    // 8000.
    EXPECT_EQ(s->briefing_chars, 8000u);
}

TEST_F(ViewsRemovalTest, AnUnreadableLanguageFailsTheRecordButOtherKeysFallBack) {
    // A value of another type than text cannot be read as a setting.
    exec("INSERT INTO settings (key, value) VALUES ('auto_ideas', x'00ff')");
    // The blob under auto_ideas does not fail the record; that key takes its default, true.
    auto s = read_settings(db);
    ASSERT_TRUE(s.ok()) << s.error().full_form();
    EXPECT_TRUE(s->auto_ideas);
    exec("INSERT INTO settings (key, value) VALUES ('language', x'00')");
    EXPECT_FALSE(read_settings(db).ok());
}

TEST_F(ViewsRemovalTest, PreviewCountsAcceptedProposedAndGlobalIdeasOfAChatOrProject) {
    int64_t p = project("/work/app");
    chat({.id = "c1", .project_id = p});
    // By status and scope: the first three are accepted, the new one is proposed, the archived one
    // counts nowhere, and the reviewed global one counts only as global. That gives 3, 1, 1.
    const std::vector<std::pair<std::string, std::string>> ideas = {
        {"reviewed", "project"}, {"reviewed", "topic"}, {"pinned", "project"},
        {"new", "project"},      {"archived", "project"}, {"reviewed", "global"},
    };
    for (size_t i = 0; i < ideas.size(); ++i)
        idea({.id = "m0000000" + std::to_string(i), .scope = ideas[i].second, .topic = "t", .project_id = p,
              .status = ideas[i].first, .origin_session = "c1"});
    EXPECT_EQ(preview("origin_session", std::string("c1")), (std::vector<int64_t>{3, 1, 1}));
    EXPECT_EQ(preview("project_id", p), (std::vector<int64_t>{3, 1, 1}));
    EXPECT_EQ(preview("origin_session", std::string("unknown")), (std::vector<int64_t>{0, 0, 0}));
    // The value travels bound, whatever it holds.
    EXPECT_EQ(preview("origin_session", std::string("c1' OR 1=1 --")), (std::vector<int64_t>{0, 0, 0}));

    // After the removal the global idea stays and counts in neither list's ideas.
    ASSERT_TRUE(hide_chat(db, "c1").ok());
    auto chats = app::removed_chats(db);
    ASSERT_TRUE(chats.ok());
    ASSERT_EQ(chats->size(), 1u);
    // The four are the three accepted ideas and the proposal; the archived and the global idea are
    // not among them.
    EXPECT_EQ((*chats)[0].ideas, 4);
}

TEST_F(ViewsRemovalTest, ARemovedProjectCarriesItsRemovedChatAndCountsWhatARestoreBringsBack) {
    int64_t p = project("/work/app");
    chat({.id = "kept", .project_id = p});
    chat({.id = "gone", .project_id = p, .title = "Gone chat"});
    idea({.id = "m00000001", .scope = "project", .project_id = p, .origin_session = "kept"});
    idea({.id = "m00000002", .scope = "project", .project_id = p, .origin_session = "gone"});
    idea({.id = "m00000003", .scope = "project", .project_id = p});
    // The chat is hidden on its own before its project, so restoring the project must leave it
    // removed.
    ASSERT_TRUE(hide_chat(db, "gone").ok());
    ASSERT_TRUE(hide_project(db, p).ok());

    auto projects = app::removed_projects(db);
    ASSERT_TRUE(projects.ok()) << projects.error().full_form();
    ASSERT_EQ(projects->size(), 1u);
    Json j = app::to_json((*projects)[0]);
    // The removal time is set when the project is hidden, so it is taken from the answer and put
    // into the expected text. The counts cover the chat kept and the ideas m00000001 and
    // m00000003, without the chat gone and its idea.
    std::string removed_at = j["removed_at"];
    EXPECT_EQ(j.dump(), R"({"id":)" + std::to_string(p) + R"(,"name":"app","root":"/work/app","removed_at":")" +
                            removed_at + R"(","chats":1,"ideas":2})");
    auto chats = app::removed_chats(db);
    ASSERT_TRUE(chats.ok());
    EXPECT_TRUE(chats->empty());  // listed under its project instead

    ASSERT_TRUE(unhide_project(db, p).ok());
    chats = app::removed_chats(db);
    // With the project back, the chat hidden earlier is still removed and now gets its own entry,
    // with its one idea.
    ASSERT_EQ(chats->size(), 1u);
    Json c = app::to_json((*chats)[0]);
    c.erase("removed_at");
    EXPECT_EQ(c.dump(), R"({"id":"gone","title":"Gone chat","project_id":)" + std::to_string(p) +
                            R"(,"project_name":"app","ideas":1})");
}

TEST_F(ViewsRemovalTest, ARemovedChatWithoutProjectIsListedWithNulls) {
    chat({.id = "loose-chat-id", .hidden_at = "2025-01-02T00:00:00Z"});
    chat({.id = "later", .first_prompt = "hello", .hidden_at = "2025-01-03T00:00:00Z"});
    auto chats = app::removed_chats(db);
    ASSERT_TRUE(chats.ok());
    // The later removal comes first, so loose-chat-id is at index 1. It has neither title nor
    // first prompt and is named after the first eight characters of its id; the other chat takes
    // its first prompt as title.
    ASSERT_EQ(chats->size(), 2u);
    EXPECT_EQ(app::to_json((*chats)[1]).dump(),
              R"({"id":"loose-chat-id","title":"Chat loose-ch","project_id":null,"project_name":null,)"
              R"("removed_at":"2025-01-02T00:00:00Z","ideas":0})");
    EXPECT_EQ((*chats)[0].title, "hello");
}

}  // namespace
}  // namespace noverra::test
