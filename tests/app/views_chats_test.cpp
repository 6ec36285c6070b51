// The chat panel, the recent chats without ideas and the chats asked for ideas,
// through the dispatcher.
#include "app/views_fixture.hpp"
#include "noverra/removed.hpp"

namespace noverra::test {
namespace {

// Seeds chats and ideas with the helpers of ViewsTest, under one project made for each test, and
// reads the marks back from `sessions` to see what ask_chat_ideas stored.
class ViewsChatsTest : public ViewsTest {
protected:
    void SetUp() override {
        ViewsTest::SetUp();
        app_id = project("/work/app");
    }
    // chat id -> ideas_asked_at, catch_up_tries
    std::vector<std::tuple<std::string, std::optional<std::string>, int64_t>> marks() {
        // Sorted by id, so a test can pick a chat by its alphabetical place in the result.
        auto st = db.prepare("SELECT id, ideas_asked_at, catch_up_tries FROM sessions ORDER BY id");
        EXPECT_TRUE(st.ok());
        std::vector<std::tuple<std::string, std::optional<std::string>, int64_t>> out;
        while (*st->step()) out.emplace_back(*st->get_text(0), *st->get_opt_text(1), *st->get_int(2));
        return out;
    }
    int64_t app_id = 0;
};

TEST_F(ViewsChatsTest, ChatDetailOfAnUnknownChatOrOneWithoutProjectIsNotFound) {
    // This chat exists but has no project, and it gets the same answer as an id that is not there.
    chat({.id = "loose"});
    EXPECT_EQ(call_err("chat_detail", {{"id", "nope"}}), "chat nope not found");
    EXPECT_EQ(call_err("chat_detail", {{"id", "loose"}}), "chat loose not found");
    EXPECT_NE(call_err("chat_detail", Json::object()).find("missing required key id"), std::string::npos);
}

TEST_F(ViewsChatsTest, ChatDetailSplitsIdeasAndListsSharesByIdeaThenProjectName) {
    // zed is created before beta, so sorting the shares by project id would give a different order
    // from sorting by name.
    int64_t zed = project("/work/zed");
    int64_t beta = project("/work/beta");
    // The chat has no title of its own, so the answer takes the first line of the prompt that is
    // not blank: "Plan the release".
    chat({.id = "c1", .project_id = app_id, .first_prompt = "  \nPlan the release\nsecond line",
          .started_at = "2025-01-01T10:00:00Z"});
    // The ideas' creation dates run against their ids: m00000005 is from 2 January, this one from
    // 3 January. Sorting by id would therefore show up in the result.
    idea({.id = "m00000001", .scope = "project", .project_id = app_id, .origin_session = "c1",
          .created_at = "2025-01-03T00:00:00Z"});
    // The latest of the dated ideas, so only its pinned status can bring it to the front.
    idea({.id = "m00000002", .scope = "global", .project_id = app_id, .status = "pinned", .origin_session = "c1",
          .created_at = "2025-01-04T00:00:00Z"});
    // The status decides the list: a new idea is proposed, while the archived one below appears in
    // neither list.
    idea({.id = "m00000003", .scope = "project", .project_id = app_id, .status = "new", .origin_session = "c1"});
    idea({.id = "m00000004", .scope = "project", .project_id = app_id, .status = "archived", .origin_session = "c1"});
    idea({.id = "m00000005", .scope = "project", .project_id = app_id, .origin_session = "c1",
          .created_at = "2025-01-02T00:00:00Z"});
    // m00000003 is shared as well, but it is only proposed, so its share must not appear in the
    // answer.
    for (auto [m, p] : std::vector<std::pair<std::string, int64_t>>{
             {"m00000001", zed}, {"m00000001", beta}, {"m00000005", zed}, {"m00000003", beta}})
        exec("INSERT INTO memory_shares VALUES ('" + m + std::string("', ").append(std::to_string(p)) + ", '2025-01-01T00:00:00Z')");
    Json got = call_ok("chat_detail", {{"id", "c1"}});
    std::vector<std::string> keys;
    for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
    // The loop takes the keys in the order of the answer, so this pins their order as well as
    // their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "project", "title", "started_at", "last_active_at", "ideas",
                                              "proposed", "shares"}));
    EXPECT_EQ(got["id"], "c1");
    EXPECT_EQ(got["project"]["name"], "app");
    EXPECT_EQ(got["title"], "Plan the release");
    EXPECT_EQ(got["last_active_at"], "2025-01-01T10:00:00Z");  // never active: its start
    // Pinned first, then oldest created first; the global one is accepted too.
    EXPECT_EQ(ids(got["ideas"]), (std::vector<std::string>{"m00000002", "m00000005", "m00000001"}));
    EXPECT_EQ(ids(got["proposed"]), std::vector<std::string>{"m00000003"});
    // Shares follow the order of the `ideas` list, so m00000005 comes before m00000001. Within
    // m00000001 they go by project name, beta before zed. The pinned idea has no share and adds
    // nothing.
    EXPECT_EQ(got["shares"].dump(),
              std::string(R"([{"memory_id":"m00000005","project_id":)")
                  .append(std::to_string(zed))
                  .append(R"(,"project_name":"zed"},{"memory_id":"m00000001","project_id":)")
                  .append(std::to_string(beta))
                  .append(R"(,"project_name":"beta"},{"memory_id":"m00000001","project_id":)")
                  .append(std::to_string(zed))
                  .append(R"(,"project_name":"zed"}])"));
}

TEST_F(ViewsChatsTest, ChatWhoseIdeasAreAllArchivedHasEmptyLists) {
    chat({.id = "c1", .project_id = app_id, .title = "t", .last_active_at = "2025-02-01T00:00:00Z"});
    idea({.id = "m00000001", .project_id = app_id, .status = "archived", .origin_session = "c1"});
    Answer a = call("chat_detail", {{"id", "c1"}});
    ASSERT_TRUE(a.ok) << a.text;
    Json got = Json::parse(a.text);
    EXPECT_EQ(got["last_active_at"], "2025-02-01T00:00:00Z");
    // An idea list with nothing to show is an empty array, not null and not a missing key.
    EXPECT_EQ(got["ideas"], Json::array());
    EXPECT_EQ(got["proposed"], Json::array());
    EXPECT_EQ(got["shares"], Json::array());
}

TEST_F(ViewsChatsTest, ARemovedChatStillOpensWithItsIdeasSetAside) {
    chat({.id = "c1", .project_id = app_id, .title = "Gone"});
    idea({.id = "m00000001", .scope = "project", .project_id = app_id, .origin_session = "c1"});
    idea({.id = "m00000002", .scope = "global", .project_id = app_id, .origin_session = "c1"});
    // Hiding the chat sets aside its project idea, m00000001, but the chat can still be opened by
    // its id.
    ASSERT_TRUE(hide_chat(db, "c1").ok());
    Json got = call_ok("chat_detail", {{"id", "c1"}});
    EXPECT_EQ(got["title"], "Gone");
    EXPECT_EQ(ids(got["ideas"]), std::vector<std::string>{"m00000002"});  // the global idea stays
}

TEST_F(ViewsChatsTest, RecentChatsFoldRepeatedTitlesAndReadTheTranscriptSize) {
    // The three chats titled "Same" become one entry, that of the latest, a1, with `repeats` 2 for
    // the other two. Sizes are rounded down to whole kilobytes: 1023 gives 0 here, and the 1024 of
    // b1 gives 1.
    chat({.id = "a1", .project_id = app_id, .title = "Same", .last_active_at = "2025-01-05T00:00:00Z",
          .transcript_path = transcript("a1", 1023)});
    chat({.id = "a2", .project_id = app_id, .title = "Same", .last_active_at = "2025-01-04T00:00:00Z",
          .transcript_path = transcript("a2")});
    chat({.id = "a3", .project_id = app_id, .title = "Same", .last_active_at = "2025-01-03T00:00:00Z",
          .transcript_path = transcript("a3")});
    chat({.id = "b1", .project_id = app_id, .first_prompt = "other", .last_active_at = "2025-01-02T00:00:00Z",
          .transcript_path = transcript("b1", 1024), .ideas_asked_at = "2025-01-02T00:00:00Z"});
    // The most recent of the dated chats, yet left out because its transcript file does not exist.
    chat({.id = "gone", .project_id = app_id, .last_active_at = "2025-01-06T00:00:00Z",
          .transcript_path = (root / "missing.jsonl").string()});
    // Left out as well: its transcript exists, but an idea already came from this chat.
    chat({.id = "with-idea", .project_id = app_id, .transcript_path = transcript("w")});
    idea({.id = "m00000001", .project_id = app_id, .origin_session = "with-idea"});
    Answer a = call("recent_chats", {{"limit", 10}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, R"([{"id":"a1","title":"Same","project":"app","private":false,)"
                      R"("last_active_at":"2025-01-05T00:00:00Z","repeats":2,"size_kb":0,"asked":false},)"
                      R"({"id":"b1","title":"other","project":"app","private":false,)"
                      R"("last_active_at":"2025-01-02T00:00:00Z","repeats":0,"size_kb":1,"asked":true}])");
}

TEST_F(ViewsChatsTest, RecentChatsGiveAtMost100AndNoneForLimitZero) {
    // One transaction for the 105 chats, committed before the app reads them over its own
    // connection.
    exec("BEGIN");
    for (int i = 0; i < 105; ++i)
        chat({.id = std::string("c").append(std::to_string(i)), .project_id = app_id, .transcript_path = transcript(std::to_string(i))});
    exec("COMMIT");
    EXPECT_EQ(call("recent_chats", {{"limit", 0}}).text, "[]");
    // All 105 chats qualify, so the cap decides. A limit above 100 is cut down to it rather than
    // refused, even the largest 64-bit number.
    EXPECT_EQ(call_ok("recent_chats", {{"limit", 500}}).size(), 100u);
    EXPECT_EQ(call_ok("recent_chats", {{"limit", UINT64_MAX}}).size(), 100u);
    EXPECT_EQ(call_ok("recent_chats", {{"limit", 3}}).size(), 3u);
    // A null limit is refused like the other wrong types; it does not mean "no limit".
    for (const Json& bad : {Json(-1), Json(1.5), Json("3"), Json(nullptr)})
        EXPECT_NE(call_err("recent_chats", {{"limit", bad}}).find("invalid args `limit`"), std::string::npos)
            << bad.dump();
}

TEST_F(ViewsChatsTest, AskChatIdeasMarksOnlyChatsWithATranscriptThatAreNotRemoved) {
    // Carries a mark from an earlier request and is not in the new list, so the call must clear
    // it.
    chat({.id = "old", .project_id = app_id, .transcript_path = "/t/old", .ideas_asked_at = "2025-01-01T00:00:00Z"});
    chat({.id = "live", .project_id = app_id, .transcript_path = "/t/live"});
    chat({.id = "removed", .project_id = app_id, .transcript_path = "/t/r", .hidden_at = "2025-01-01T00:00:00Z"});
    chat({.id = "bare", .project_id = app_id});
    // Every chat starts with 3 tries, so a reset to 0 can be told from a count that was never
    // touched.
    exec("UPDATE sessions SET catch_up_tries = 3, catch_up_at = '2025-01-01T00:00:00Z'");
    // Only "live" can be marked: "removed" is hidden, "bare" has no transcript and "unknown" has
    // no row. The answer is the number of marks set, so 1.
    Answer a = call("ask_chat_ideas", {{"ids", {"removed", "live", "bare", "unknown"}}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "1");
    // In order of id: bare is 0, live is 1, old is 2 and removed is 3.
    auto m = marks();
    EXPECT_EQ(std::get<0>(m[1]), "live");
    EXPECT_TRUE(std::get<1>(m[1]).has_value());
    EXPECT_EQ(std::get<2>(m[1]), 0);                 // catch-up starts afresh
    EXPECT_FALSE(std::get<1>(m[2]).has_value());     // old: cleared
    EXPECT_FALSE(std::get<1>(m[3]).has_value());     // removed
    EXPECT_EQ(std::get<2>(m[3]), 3);
}

TEST_F(ViewsChatsTest, AskChatIdeasCountsARepeatedIdEachTimeAndAnEmptyListOnlyClears) {
    chat({.id = "c1", .project_id = app_id, .transcript_path = "/t/c1"});
    // Each id in the list is handled and counted by itself, so naming the one chat twice gives 2.
    EXPECT_EQ(call("ask_chat_ideas", {{"ids", {"c1", "c1"}}}).text, "2");
    EXPECT_TRUE(std::get<1>(marks()[0]).has_value());
    // The old marks are cleared even when there is nothing new to mark.
    EXPECT_EQ(call("ask_chat_ideas", {{"ids", Json::array()}}).text, "0");
    EXPECT_FALSE(std::get<1>(marks()[0]).has_value());
}

TEST_F(ViewsChatsTest, AskChatIdeasWithBadIdsChangesNoMark) {
    chat({.id = "c1", .project_id = app_id, .transcript_path = "/t/c1", .ideas_asked_at = "2025-01-01T00:00:00Z"});
    // One wrong element is enough to refuse the whole list: in the second case "c1" is a valid id,
    // but the 2 beside it is not text.
    for (const Json& bad : {Json("c1"), Json::array({"c1", 2}), Json(nullptr)})
        EXPECT_NE(call_err("ask_chat_ideas", {{"ids", bad}}).find("invalid args `ids`"), std::string::npos)
            << bad.dump();
    // The exact old time is compared, as a chat that was cleared and marked again would carry a
    // new one.
    EXPECT_EQ(std::get<1>(marks()[0]), "2025-01-01T00:00:00Z");
}

TEST_F(ViewsChatsTest, AskChatIdeasThatFailsMidwayKeepsTheEarlierMarks) {
    chat({.id = "c1", .project_id = app_id, .transcript_path = "/t/c1", .ideas_asked_at = "2025-01-01T00:00:00Z"});
    // Has no mark to begin with and comes second in the list, so the trigger strikes after c1 has
    // been handled.
    chat({.id = "c2", .project_id = app_id, .transcript_path = "/t/c2"});
    // A store whose second marking fails: the clearing and the first mark go back.
    exec("CREATE TRIGGER refuse_c2 BEFORE UPDATE OF ideas_asked_at ON sessions"
         " WHEN new.id = 'c2' AND new.ideas_asked_at IS NOT NULL BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_NE(call_err("ask_chat_ideas", {{"ids", {"c1", "c2"}}}).find("refused"), std::string::npos);
    // By the time of the failure c1 had been cleared and marked anew. Its old time can only be
    // back because both changes were undone together.
    EXPECT_EQ(std::get<1>(marks()[0]), "2025-01-01T00:00:00Z");
    EXPECT_FALSE(std::get<1>(marks()[1]).has_value());
    // The shared connection is not left inside a transaction.
    EXPECT_EQ(call("ask_chat_ideas", {{"ids", {"c1"}}}).text, "1");
}

}  // namespace
}  // namespace noverra::test
