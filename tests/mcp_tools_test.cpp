// Tool calls: the current chat, the arguments, the texts Claude reads, and the
// events they leave.

#include <cstdlib>

#include "support/mcp_fixture.hpp"

namespace noverra::test {
namespace {

using json = nlohmann::json;

// Calls the tools inside the test process and compares the exact texts, then reads the store and
// the event list for what each call left behind. ok() and fail() wrap the call for the two
// expected outcomes. The session is steered through shared state: ctx.project_dir decides which
// project is current, and the environment variables or the briefed chats decide the chat written
// into the events. Tests that change the folder do so between calls, so the same request can be
// seen from two projects.
class McpToolsTest : public McpTest {
protected:
    // An unexpected error is reported and becomes an empty string, so the test goes on. The
    // streamed message is evaluated just when the check fails, so error() is not read on a
    // success.
    std::string ok(const std::string& tool, const json& args = json::object()) {
        auto r = call(tool, args);
        EXPECT_TRUE(r.ok()) << r.error().full_form();
        return r ? *r : std::string();
    }
    // The reverse of ok(): returns the error text, or an empty string if the call succeeded.
    std::string fail(const std::string& tool, const json& args = json::object()) {
        auto r = call(tool, args);
        EXPECT_FALSE(r.ok()) << *r;
        return r ? std::string() : r.error().full_form();
    }
};

TEST_F(McpToolsTest, CurrentChatByPidThenSessionIdThenNewestBriefedChat) {
    int64_t other = add_project("other");
    add_chat("old-briefed", project_id, "2025-01-01T00:00:00Z", {{"briefing_tokens", "10"}});
    add_chat("new-briefed", project_id, "2025-01-03T00:00:00Z", {{"briefing_tokens", "10"}});
    // Newer than new-briefed but without briefing tokens, so it must be passed over.
    add_chat("newest-unbriefed", project_id, "2025-01-05T00:00:00Z");
    // The latest chat of this project, and briefed, but already ended.
    add_chat("ended", project_id, "2025-01-06T00:00:00Z", {{"briefing_tokens", "10"}, {"ended_at", "2025-01-06T01:00:00Z"}});
    add_chat("elsewhere", other, "2025-01-07T00:00:00Z", {{"briefing_tokens", "10"}});
    // The chats with a pid belong to the other project, so finding them from this one shows that
    // the pid lookup does not depend on the project. Two share pid 42, and the newer must win.
    add_chat("pid-old", other, "2025-01-01T00:00:00Z", {{"claude_pid", "42"}});
    add_chat("pid-new", other, "2025-01-02T00:00:00Z", {{"claude_pid", "42"}});
    add_chat("pid-negative", other, "2025-01-02T00:00:00Z", {{"claude_pid", "-42"}});

    struct Case {
        std::optional<std::string> pid, session;
        std::optional<std::string> chat;
    };
    // A pid counts if the whole text is a number in range: "+42" is 42, while " 42", "42abc" and
    // the 20-digit value are ignored. Pid 7 matches no chat, so the session id is next: blanks are
    // ignored, but " sess-1 " is returned with its spaces even though no such chat was added.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "new-briefed"},
        {"42", std::nullopt, "pid-new"},
        {"+42", std::nullopt, "pid-new"},
        {"-42", std::nullopt, "pid-negative"},
        {" 42", std::nullopt, "new-briefed"},
        {"42abc", std::nullopt, "new-briefed"},
        {"", std::nullopt, "new-briefed"},
        {"99999999999999999999", std::nullopt, "new-briefed"},
        {"7", "  ", "new-briefed"},
        {"7", " sess-1 ", " sess-1 "},
        {"42", "sess-1", "pid-new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid.value_or("<no pid>") + " / " + c.session.value_or("<no session>"));
        // Unset and empty are separate cases, so the variable is removed when there is no value;
        // this also clears what the previous case set.
        c.pid ? setenv("CLAUDE_PID", c.pid->c_str(), 1) : unsetenv("CLAUDE_PID");
        c.session ? setenv("CLAUDE_CODE_SESSION_ID", c.session->c_str(), 1) : unsetenv("CLAUDE_CODE_SESSION_ID");
        auto chat = resolve_current_chat(db, project_id);
        ASSERT_TRUE(chat.ok()) << chat.error().full_form();
        EXPECT_EQ(*chat, c.chat);
    }
    // With no briefed open chat at all, the call runs without a chat.
    unsetenv("CLAUDE_PID");
    unsetenv("CLAUDE_CODE_SESSION_ID");
    // The newer pid chats of this project have no briefing, so elsewhere is the one left to
    // choose.
    EXPECT_EQ(*resolve_current_chat(db, other), std::optional<std::string>("elsewhere"));
    EXPECT_EQ(*resolve_current_chat(db, add_project("empty")), std::nullopt);
}

TEST_F(McpToolsTest, UnknownToolsAfterTheProjectIsResolved) {
    EXPECT_EQ(fail("mnem_nope"), "unknown tool: mnem_nope");
    EXPECT_EQ(fail(""), "unknown tool: ");
    // Tool names are matched with their case, and the valid id makes no difference.
    EXPECT_EQ(fail("MNEM_GET", json::parse(R"({"id":"m1"})")), "unknown tool: MNEM_GET");
    // A session folder that is not a project yet becomes one on the first call.
    ctx.project_dir = root / "work" / "brand-new";
    std::filesystem::create_directories(ctx.project_dir / ".git");
    // The call fails, yet the project row must exist afterwards: the folder is resolved before the
    // tool name is looked at.
    EXPECT_EQ(fail("x"), "unknown tool: x");
    EXPECT_TRUE(db.query_int("SELECT id FROM projects WHERE name = 'brand-new'")->has_value());
}

TEST_F(McpToolsTest, GetShowsTheIdeaAndCountsTheRead) {
    add_idea({.id = "m00000001", .name = "Deploy", .description = "How we deploy", .body = "Run make deploy.",
              .type = "reference", .project_id = project_id, .use_count = 4});
    add_chat("chat-1", project_id, "2025-01-01T00:00:00Z", {{"briefing_tokens", "1"}});
    // The space and newline around the id are trimmed. The idea starts at 4 uses and the text says
    // 5, so the read is counted before the text is built.
    EXPECT_EQ(ok("mnem_get", {{"id", "  m00000001\n"}}),
              "# Deploy\nid: m00000001 | type: reference | scope: project:app | origin project: app | status: reviewed | "
              "author: claude | created: 2025-01-01T00:00:00Z | updated: 2025-01-01T00:00:00Z | used 5 times\n"
              "How we deploy\n\nRun make deploy.");
    EXPECT_EQ(*db.query_int("SELECT use_count FROM memories WHERE id = 'm00000001'"), 5);
    EXPECT_TRUE(db.query_int("SELECT 1 FROM memories WHERE id = 'm00000001' AND last_used_at IS NOT NULL")->has_value());
    // No chat is named by the call; chat-1 is found because it is open and briefed.
    EXPECT_EQ(events(), (std::vector<std::string>{"used|m00000001|" + std::to_string(project_id) + "|chat-1|-"}));
}

TEST_F(McpToolsTest, GetHonoursPrivacyButNotStatus) {
    int64_t secret = add_project("secret", true);
    add_idea({.id = "m00000002", .name = "Hidden", .project_id = secret});
    add_idea({.id = "m00000003", .name = "Gone", .scope = "global", .status = "archived"});
    // The text is the same as for an id that does not exist, so it does not reveal that a hidden
    // idea is there. It repeats the id as given, with its leading space.
    EXPECT_EQ(fail("mnem_get", {{"id", " m00000002"}}), "No memory with id  m00000002. Use mnem_search to find ids.");
    EXPECT_EQ(fail("mnem_get", {{"id", "m99999999"}}), "No memory with id m99999999. Use mnem_search to find ids.");
    // An id of the wrong type is treated as no id at all.
    EXPECT_EQ(fail("mnem_get", {{"id", 2}}), "missing required argument: id");
    EXPECT_EQ(fail("mnem_get", json::array()), "missing required argument: id");
    std::string text = ok("mnem_get", {{"id", "m00000003"}});
    // An archived idea can still be read by id. It was added without a project, so the origin
    // shows a dash.
    EXPECT_EQ(text.rfind("# Gone\nid: m00000003 | type: project | scope: global | origin project: - | status: archived", 0), 0u);
    // From inside the private project its idea is visible.
    ctx.project_dir = root / "work" / "secret";
    // The same id that was refused above, now asked for from inside its own project.
    EXPECT_EQ(ok("mnem_get", {{"id", "m00000002"}}).rfind("# Hidden\n", 0), 0u);
}

TEST_F(McpToolsTest, ForgetArchivesAndKeepsTheRemovalMark) {
    add_idea({.id = "m00000004", .name = "Old rule", .project_id = project_id});
    EXPECT_EQ(ok("mnem_forget", {{"id", "m00000004"}, {"reason", "superseded"}}),
              "Archived m00000004 (Old rule). The user can restore it from the dashboard.");
    EXPECT_EQ(status_of("m00000004"), "archived");
    // Forgetting an archived idea again succeeds and leaves a second event. The numeric reason is
    // dropped, so that event ends in a dash.
    EXPECT_EQ(ok("mnem_forget", {{"id", "m00000004"}, {"reason", 5}}),
              "Archived m00000004 (Old rule). The user can restore it from the dashboard.");
    std::string p = std::to_string(project_id);
    EXPECT_EQ(events(), (std::vector<std::string>{"archived|m00000004|" + p + "|-|superseded",
                                                  "archived|m00000004|" + p + "|-|-"}));

    // An idea archived with its removed chat keeps its former status for the restore.
    add_idea({.id = "m00000005", .name = "From removed chat", .project_id = project_id, .status = "archived"});
    // Sets by hand the mark that the removal of a chat would leave.
    ASSERT_TRUE(db.execute("UPDATE memories SET hidden_status = 'pinned' WHERE id = 'm00000005'").ok());
    ok("mnem_forget", {{"id", "m00000005"}});
    // Forgetting must not clear the mark, or the restore could not bring back the pinned status.
    EXPECT_EQ(*db.query_text("SELECT hidden_status FROM memories WHERE id = 'm00000005'"), "pinned");
    EXPECT_EQ(fail("mnem_forget", {{"reason", "x"}}), "missing required argument: id");
}

TEST_F(McpToolsTest, ProjectsListsOthersPrivateByNameOnly) {
    int64_t api = add_project("api");
    int64_t secret = add_project("secret", true);
    ASSERT_TRUE(add_project_topics(db, api, {"go", "ops"}).ok());
    // Three different dates fix the order of the list, which runs from the latest session to the
    // oldest.
    ASSERT_TRUE(db.execute("UPDATE projects SET last_seen_at = '2025-03-04T05:06:07Z' WHERE id = ?1", api).ok());
    ASSERT_TRUE(db.execute("UPDATE projects SET last_seen_at = '2025-02-01T00:00:00Z' WHERE id = ?1", secret).ok());
    ASSERT_TRUE(db.execute("UPDATE projects SET last_seen_at = '2025-01-01T00:00:00Z' WHERE id = ?1", project_id).ok());
    add_idea({.id = "m00000006", .name = "a", .project_id = api});
    add_idea({.id = "m00000007", .name = "b", .project_id = api, .status = "new"});
    // Of the three ideas of api the list counts two: the new one is included, the archived one is
    // not.
    add_idea({.id = "m00000008", .name = "c", .project_id = api, .status = "archived"});
    std::string work = (root / "work").string();
    // The private project shows neither counts, topics, date nor path. The bytes E2 80 94 are a
    // long dash in UTF-8.
    EXPECT_EQ(ok("mnem_projects"), "- api: 2 memories, topics: go, ops, last session 2025-03-04 \xE2\x80\x94 " + work +
                                       "/api\n- secret (private)\n- app (current): 0 memories, last session 2025-01-01 \xE2\x80\x94 " + work +
                                       "/app\n");
    // The current project is shown in full even when it is private.
    ctx.project_dir = root / "work" / "secret";
    // Only the folder changed: secret now has its full line and app has lost its mark, while dates
    // and order stay as they were.
    EXPECT_EQ(ok("mnem_projects"), "- api: 2 memories, topics: go, ops, last session 2025-03-04 \xE2\x80\x94 " + work +
                                       "/api\n- secret (current): 0 memories, last session 2025-02-01 \xE2\x80\x94 " +
                                       work + "/secret\n- app: 0 memories, last session 2025-01-01 \xE2\x80\x94 " + work + "/app\n");
}

TEST_F(McpToolsTest, ProjectsWhenNoneIsListed) {
    // Projects inside the data folder are never listed, so this store lists none.
    ASSERT_TRUE(db.execute("DELETE FROM projects").ok());
    // This folder becomes the session's project, so the empty answer comes from the filter and not
    // just from the emptied table.
    ctx.project_dir = data / "inside";
    std::filesystem::create_directories(ctx.project_dir / ".git");
    EXPECT_EQ(ok("mnem_projects"), "No projects yet.");
}

TEST_F(McpToolsTest, SetTopicsReplacesTheProjectsTopics) {
    ASSERT_TRUE(add_project_topics(db, project_id, {"old"}).ok());
    // No chat with this id is added, yet the events below carry it.
    setenv("CLAUDE_CODE_SESSION_ID", "chat-9", 1);
    // "Web Dev" and "web dev" both become web-dev and are kept once, 7 and null are skipped, and
    // the rest is sorted. The earlier topic "old" is gone because the list replaces, not extends.
    EXPECT_EQ(ok("mnem_set_topics", json::parse(R"({"topics":["Web Dev",7,"web dev",null,"Ops"]})")),
              "Topics of app: ops, web-dev");
    EXPECT_EQ(get_project(db, project_id)->topics, (std::vector<std::string>{"ops", "web-dev"}));
    // An empty list is a valid request that clears the topics, unlike the absent or mistyped lists
    // below, which are refused.
    EXPECT_EQ(ok("mnem_set_topics", json::parse(R"({"topics":[]})")), "Topics of app: none");
    EXPECT_TRUE(get_project(db, project_id)->topics.empty());
    for (const char* args : {R"({})", R"({"topics":"web"})", R"({"topics":null})", R"([["web"]])"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(fail("mnem_set_topics", json::parse(args)), "missing required argument: topics");
    }
    std::string p = std::to_string(project_id);
    // Two events for six calls: the four refused ones leave none. Clearing is recorded with an
    // empty detail.
    EXPECT_EQ(events(), (std::vector<std::string>{"topics_set|-|" + p + "|chat-9|ops,web-dev",
                                                  "topics_set|-|" + p + "|chat-9|"}));
}

}  // namespace
}  // namespace noverra::test
