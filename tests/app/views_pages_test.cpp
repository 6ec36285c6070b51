// The idea detail and the project page (with its card), through the dispatcher.
#include <map>

#include "app/views_fixture.hpp"
#include "noverra/groups.hpp"
#include "noverra/text.hpp"

namespace noverra::test {
namespace {

// Seeds a test database, sends memory_detail, project_detail and project_card through the
// dispatcher and compares the JSON that comes back. SetUp adds two projects, app and api, whose
// ids the tests share; app is mostly the project asked about, and api the other owner whose ideas
// may or may not reach it. Rows go in first, through the fixture's helpers or raw SQL, and the
// command reads them afterwards. Where a whole answer is compared as dumped text, the order of its
// keys is fixed too, so moving a field fails the test even when its values are right.
class ViewsPagesTest : public ViewsTest {
protected:
    void SetUp() override {
        ViewsTest::SetUp();
        app_id = project("/work/app");
        api_id = project("/work/api");
    }
    // Both values are bound, so a test can pass a topic text with a quote in it. A failed ASSERT
    // leaves only this helper, not the test that called it.
    void topic(int64_t p, const std::string& t) {
        Status st = db.execute("INSERT INTO project_topics (project_id, topic) VALUES (?1, ?2)", p, t);
        ASSERT_TRUE(st.ok()) << st.error().full_form();
    }
    // The id is pasted into the SQL text, so pass plain ids without quotes, unlike the texts given
    // to topic().
    void share(const std::string& memory, int64_t into) {
        exec("INSERT INTO memory_shares (memory_id, project_id, created_at) VALUES ('" + memory + "', " +
             std::to_string(into) + ", '2025-01-01T00:00:00Z')");
    }
    int64_t app_id = 0, api_id = 0;
};

// ---------------------------------------------------------------------------
// memory_detail

TEST_F(ViewsPagesTest, MemoryDetailOfAnUnknownIdeaIsRefusedByItsId) {
    // A text id without a row gives an error naming that id; a number as id is refused as an
    // argument, and only part of that message is checked.
    EXPECT_EQ(call_err("memory_detail", {{"id", "m99999999"}}), "memory m99999999 not found");
    EXPECT_NE(call_err("memory_detail", {{"id", 5}}).find("invalid args `id`"), std::string::npos);
}

TEST_F(ViewsPagesTest, MemoryDetailGivesVersionsHighestFirstAndEventsNewestFirst) {
    idea({.id = "m00000001", .project_id = app_id, .status = "archived"});
    // Version 1 goes in before version 2, so an answer in the order of insertion would fail the
    // check below.
    exec("INSERT INTO memory_versions VALUES ('m00000001', 1, 'old', 'd1', 'b1', '2025-01-02T00:00:00Z', 'user'),"
         " ('m00000001', 2, 'older', 'd2', 'b2', '2025-01-03T00:00:00Z', 'import')");
    event("created", {.memory_id = "m00000001", .project_id = app_id, .session_id = "c1", .detail = "user"});
    event("edited", {.memory_id = "m00000001", .project_id = 999});  // a project that no longer exists
    Json got = call_ok("memory_detail", {{"id", "m00000001"}});
    EXPECT_EQ(got["memory"]["status"], "archived");  // the status is not looked at
    EXPECT_EQ(got["versions"].dump(),
              R"([{"version":2,"name":"older","description":"d2","body":"b2","changed_at":"2025-01-03T00:00:00Z",)"
              R"("changed_by":"import"},{"version":1,"name":"old","description":"d1","body":"b1",)"
              R"("changed_at":"2025-01-02T00:00:00Z","changed_by":"user"}])");
    // This stops the test on a wrong size, since the next lines index both events.
    ASSERT_EQ(got["events"].size(), 2u);
    EXPECT_EQ(got["events"][0]["kind"], "edited");
    // Project 999 has no row, so its name comes back as null while the event itself stays in the
    // list.
    EXPECT_EQ(got["events"][0]["project"], nullptr);
    EXPECT_EQ(got["events"][0]["session_id"], nullptr);
    // The exact text is compared on a copy without the event's time; the last check then shows on
    // the untouched event that the time is its first key.
    Json first = got["events"][1];
    first.erase("at");
    EXPECT_EQ(first.dump(), R"({"kind":"created","project":"app","session_id":"c1","detail":"user"})");
    EXPECT_EQ(got["events"][1].begin().key(), "at");
}

// A search event holds the found ids as one comma-separated text, so it belongs to an idea only
// when a whole element equals the id. A plain substring match would also take m000000012 and
// xm00000001, since both contain m00000001.
TEST_F(ViewsPagesTest, MemoryDetailMatchesSearchesElementByElementAndKeepsTheLatest100) {
    idea({.id = "m00000001"});
    event("searched", {.detail = "m00000007,m00000001,m00000003"});  // the idea among three
    event("searched", {.detail = "m000000012,xm00000001"});          // only as part of longer ids
    event("searched", {.detail = "m00000001"});
    event("used", {.detail = "m00000001"});  // not a search: only its memory_id counts
    Json got = call_ok("memory_detail", {{"id", "m00000001"}});
    ASSERT_EQ(got["events"].size(), 2u);
    EXPECT_EQ(got["events"][0]["detail"], "m00000001");
    EXPECT_EQ(got["events"][1]["detail"], "m00000007,m00000001,m00000003");

    exec("BEGIN");
    // With the two searches above, the idea now has 152 events. The details run from 0 to 149, so
    // the newest 100 are 149 down to 50 and both searches drop out.
    for (int i = 0; i < 150; ++i) event("used", {.memory_id = "m00000001", .detail = std::to_string(i)});
    exec("COMMIT");
    got = call_ok("memory_detail", {{"id", "m00000001"}});
    ASSERT_EQ(got["events"].size(), 100u);
    EXPECT_EQ(got["events"][0]["detail"], "149");
    EXPECT_EQ(got["events"][99]["detail"], "50");
}

// ---------------------------------------------------------------------------
// project_detail

TEST_F(ViewsPagesTest, ProjectPageOfAnUnknownProjectFailsWithTheNoRowText) {
    // Both commands refuse a missing project with the same text. The id must be a JSON integer:
    // the string 1 and the number 1.0 are turned down as arguments, even though they could be read
    // as one.
    EXPECT_EQ(call_err("project_detail", {{"id", 12345}}), "Query returned no rows");
    EXPECT_EQ(call_err("project_card", {{"id", 12345}}), "Query returned no rows");
    EXPECT_NE(call_err("project_detail", {{"id", "1"}}).find("invalid args `id`"), std::string::npos);
    EXPECT_NE(call_err("project_card", {{"id", 1.0}}).find("invalid args `id`"), std::string::npos);
}

// Six ideas of one project are split over the page's lists: three accepted ones of different
// scopes, two proposals with status new, and an archived one that appears in neither list.
TEST_F(ViewsPagesTest, ProjectPageSplitsOwnIdeasAndOrdersProposalsByCreation) {
    chat({.id = "c-prop", .project_id = app_id, .title = "Proposal chat"});
    chat({.id = "c-acc", .project_id = app_id, .title = "Accepted chat"});
    idea({.id = "m00000001", .scope = "project", .project_id = app_id, .updated_at = "2025-01-05T00:00:00Z"});
    idea({.id = "m00000002", .scope = "global", .project_id = app_id, .status = "pinned",
          .origin_session = "c-acc", .updated_at = "2025-01-02T00:00:00Z"});
    idea({.id = "m00000003", .scope = "topic", .topic = "ci", .project_id = app_id,
          .updated_at = "2025-01-04T00:00:00Z"});
    // The older proposal was changed later: proposals still come newest created first.
    idea({.id = "m00000004", .scope = "project", .project_id = app_id, .status = "new", .origin_session = "c-prop",
          .created_at = "2025-01-01T00:00:00Z", .updated_at = "2025-01-09T00:00:00Z"});
    idea({.id = "m00000005", .scope = "project", .project_id = app_id, .status = "new",
          .created_at = "2025-01-03T00:00:00Z", .updated_at = "2025-01-03T00:00:00Z"});
    idea({.id = "m00000006", .scope = "project", .project_id = app_id, .status = "archived"});
    Json got = call_ok("project_detail", {{"id", app_id}});
    std::vector<std::string> keys;
    // Iteration follows the order of the keys in the answer, so the comparison fixes their order
    // as well as their names.
    for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"project", "memories", "proposed", "chat_titles", "shared_in",
                                              "connected", "shared_with", "sessions", "briefing"}));
    EXPECT_EQ(got["project"].dump(),
              R"({"id":)" + std::to_string(app_id) + R"(,"root":"/work/app","name":"app","private":false,"topics":[]})");
    // The pinned idea leads although its change time, January 2, is the oldest; the other two
    // follow newest first, January 5 before January 4.
    EXPECT_EQ(ids(got["memories"]), (std::vector<std::string>{"m00000002", "m00000001", "m00000003"}));
    EXPECT_EQ(ids(got["proposed"]), (std::vector<std::string>{"m00000005", "m00000004"}));
    // Only chats behind proposals are titled here: c-acc is the origin of the accepted m00000002,
    // so it is left out.
    EXPECT_EQ(got["chat_titles"], (Json{{"c-prop", "Proposal chat"}}));
    EXPECT_EQ(got["shared_in"], Json::array());  // no topics: no topic query
}

// An idea reaches the page when it has topic scope, one of the project's topics and a status other
// than archived, and comes from another public project or from no project at all. Each idea left
// out below breaks one of these conditions.
TEST_F(ViewsPagesTest, ProjectPageTopicIdeasReachItFromOtherPublicProjectsAndFromNone) {
    int64_t secret = project("/work/secret");
    exec("UPDATE projects SET private = 1 WHERE id = " + std::to_string(secret));
    topic(app_id, "ci");
    topic(app_id, "db");
    idea({.id = "m00000001", .scope = "topic", .topic = "ci", .project_id = app_id});  // its own
    idea({.id = "m00000002", .scope = "topic", .topic = "ci", .project_id = api_id,
          .updated_at = "2025-01-02T00:00:00Z"});
    idea({.id = "m00000003", .scope = "topic", .topic = "db", .status = "new", .updated_at = "2025-01-03T00:00:00Z"});
    idea({.id = "m00000004", .scope = "topic", .topic = "db", .project_id = api_id, .status = "new",
          .updated_at = "2025-01-04T00:00:00Z"});
    // These four stay out in turn: the owner is private, the idea is archived, app does not have
    // the topic web, and the last has the topic ci but only project scope.
    idea({.id = "m00000005", .scope = "topic", .topic = "ci", .project_id = secret});
    idea({.id = "m00000006", .scope = "topic", .topic = "ci", .project_id = api_id, .status = "archived"});
    idea({.id = "m00000007", .scope = "topic", .topic = "web", .project_id = api_id});
    idea({.id = "m00000008", .scope = "project", .topic = "ci", .project_id = api_id});
    // A topic text made to break a statement travels as a value.
    topic(app_id, "x') OR 1=1 --");
    // If the quoted topic became part of the SQL, its OR 1=1 could let in ideas that must stay
    // out, or the statement could fail.
    Json got = call_ok("project_detail", {{"id", app_id}});
    // Newest change first: January 4, 3, 2. The two ideas with status new are listed here too, not
    // only under proposals.
    EXPECT_EQ(ids(got["shared_in"]), (std::vector<std::string>{"m00000004", "m00000003", "m00000002"}));
}

// The test adds 33 chats and one of them is removed, so 32 qualify for a list that ends at 30.
TEST_F(ViewsPagesTest, ProjectPageListsThe30LatestChatsNotRemovedWithTheirCounts) {
    exec("BEGIN");
    for (int i = 0; i < 32; ++i) {
        char id[32], at[32];
        // Chats 0 to 27 are last active on February 1 to 28; chats 28 to 31 have only their start
        // in January. Chat 27 would be the latest of them all, but it is the removed one.
        std::snprintf(id, sizeof id, "chat-%02d-abcdef", i);
        std::snprintf(at, sizeof at, "2025-02-%02dT00:00:00Z", i % 28 + 1);
        chat({.id = id, .project_id = app_id, .started_at = "2025-01-01T00:00:00Z",
              .last_active_at = i < 28 ? std::optional<std::string>(at) : std::nullopt,
              .hidden_at = i == 27 ? std::optional<std::string>("2025-03-01T00:00:00Z") : std::nullopt});
    }
    exec("COMMIT");
    // This chat has no last activity, yet it must come first: its start on March 1 stands in and
    // is later than the times above.
    chat({.id = "zz-latest", .project_id = app_id, .title = "Latest", .started_at = "2025-03-01T00:00:00Z",
          .ended_at = "2025-03-01T01:00:00Z", .briefing_tokens = 812});
    // The five events end up as saved 2 and used 2, so one of them counts in neither.
    event("created", {.session_id = "zz-latest"});
    event("created", {.session_id = "zz-latest"});
    event("used", {.session_id = "zz-latest"});
    event("searched", {.session_id = "zz-latest"});
    event("edited", {.session_id = "zz-latest"});
    Json got = call_ok("project_detail", {{"id", app_id}});
    const Json& sessions = got["sessions"];
    ASSERT_EQ(sessions.size(), 30u);
    EXPECT_EQ(sessions[0].dump(),
              R"({"id":"zz-latest","title":"Latest","started_at":"2025-03-01T00:00:00Z",)"
              R"("ended_at":"2025-03-01T01:00:00Z","briefing_tokens":812,"saved":2,"used":2})");
    EXPECT_EQ(sessions[1]["id"], "chat-26-abcdef");  // 27 is removed
    // A chat without a title is named after the first eight characters of its id: chat-26-abcdef
    // gives chat-26-.
    EXPECT_EQ(sessions[1]["title"], "Chat chat-26-");
    EXPECT_EQ(sessions[1]["ended_at"], nullptr);
    EXPECT_EQ(sessions[1]["briefing_tokens"], nullptr);
    for (const auto& s : sessions) EXPECT_NE(s["id"], "chat-27-abcdef");
}

TEST_F(ViewsPagesTest, ProjectPageBriefingCountsCharactersAndQuarterBytes) {
    // The accented letters and the dash take more than one byte each in UTF-8, so a mix-up of
    // characters and bytes would show in the counts.
    idea({.id = "m00000001", .name = "Ünïcödé naming — always", .scope = "project", .project_id = app_id});
    Json got = call_ok("project_detail", {{"id", app_id}});
    const Json& b = got["briefing"];
    std::string text = b["text"];
    EXPECT_NE(text.find("</noverra>"), std::string::npos);
    EXPECT_EQ(b["chars"], count_chars(text));
    EXPECT_LT(b["chars"].get<size_t>(), text.size());  // some characters take two bytes or more
    // Tokens are a quarter of the byte length, not of the characters, rounded down: 1003 bytes
    // would give 250.
    EXPECT_EQ(b["tokens"], text.size() / 4);
    EXPECT_EQ(b["included"], 1);
    EXPECT_EQ(b["omitted"], 0);
    EXPECT_EQ(b["budget"], 6000);
    std::vector<std::string> keys;
    for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "chars", "tokens", "included", "omitted", "budget"}));
}

TEST_F(ViewsPagesTest, ProjectPageShowsConnectionsAndSharesButAPrivateProjectHasNoConnections) {
    int64_t web = project("/work/web");
    // app is linked to web, and web to api. app and api have no link of their own, yet the page of
    // app lists both, so connections carry on through the project between them.
    ASSERT_TRUE(connect_projects(db, app_id, web).ok());
    ASSERT_TRUE(connect_projects(db, web, api_id).ok());
    idea({.id = "m00000001", .scope = "project", .project_id = api_id});
    share("m00000001", app_id);
    Json got = call_ok("project_detail", {{"id", app_id}});
    EXPECT_EQ(got["connected"].dump(),
              R"([{"id":)" + std::to_string(api_id) + R"(,"name":"api"},{"id":)" + std::to_string(web) +
                  R"(,"name":"web"}])");
    // On this page a share row appears under shared_with, while shared_in holds topic ideas. The
    // card names things differently: there the shared idea comes under shared_in.
    EXPECT_EQ(ids(got["shared_with"]), std::vector<std::string>{"m00000001"});

    // Only the private flag changes and the links are left in place, so the empty list must come
    // from the flag.
    exec("UPDATE projects SET private = 1 WHERE id = " + std::to_string(app_id));
    got = call_ok("project_detail", {{"id", app_id}});
    EXPECT_EQ(got["connected"], Json::array());
    EXPECT_EQ(got["project"]["private"], true);
}

TEST_F(ViewsPagesTest, RemovedProjectStillAnswersInFull) {
    idea({.id = "m00000001", .scope = "project", .project_id = app_id});
    // Only the project's hidden_at is written; the idea row stays as it was, and the page must
    // still list it and build a briefing.
    exec("UPDATE projects SET hidden_at = '2025-01-01T00:00:00Z' WHERE id = " + std::to_string(app_id));
    Json got = call_ok("project_detail", {{"id", app_id}});
    EXPECT_EQ(ids(got["memories"]), std::vector<std::string>{"m00000001"});
    EXPECT_TRUE(got["briefing"]["text"].is_string());
}

// ---------------------------------------------------------------------------
// project_card

TEST_F(ViewsPagesTest, ProjectCardCountsChatsPendingProposedAcceptedAndShares) {
    int64_t twin = project("/elsewhere/APP");  // the same name, other case
    // Of the four chats, c2 is removed and c3 belongs to the twin, which leaves c1 and c4 for the
    // count of chats.
    chat({.id = "c1", .project_id = app_id, .transcript_path = transcript("c1")});
    chat({.id = "c2", .project_id = app_id, .transcript_path = transcript("c2"), .hidden_at = "2025-01-02T00:00:00Z"});
    chat({.id = "c3", .project_id = twin, .transcript_path = transcript("c3")});
    chat({.id = "c4", .project_id = app_id, .transcript_path = transcript("c4")});
    // Only m00000001 is proposed. The pinned global idea and the reviewed one make accepted 2; the
    // archived idea and the one owned by api enter neither count.
    idea({.id = "m00000001", .scope = "project", .project_id = app_id, .status = "new", .origin_session = "c4"});
    idea({.id = "m00000002", .scope = "global", .project_id = app_id, .status = "pinned"});
    idea({.id = "m00000003", .scope = "project", .project_id = app_id, .status = "reviewed"});
    idea({.id = "m00000004", .scope = "project", .project_id = app_id, .status = "archived"});
    idea({.id = "m00000005", .scope = "project", .project_id = api_id});
    share("m00000005", app_id);
    // The raw answer is kept because it is parsed twice: one copy loses shared_in so that the rest
    // can be compared as exact text, the other gives the shared ids.
    Answer a = call("project_card", {{"id", app_id}});
    ASSERT_TRUE(a.ok) << a.text;
    Json got = Json::parse(a.text);
    got.erase("shared_in");
    EXPECT_EQ(got.dump(), R"({"project":{"id":)" + std::to_string(app_id) +
                              R"(,"root":"/work/app","name":"app","private":false,"topics":[]},"connected":[],)"
                              R"("chats":2,"pending":2,"proposed":1,"accepted":2})");
    EXPECT_EQ(ids(Json::parse(a.text)["shared_in"]), std::vector<std::string>{"m00000005"});
}

}  // namespace
}  // namespace noverra::test
