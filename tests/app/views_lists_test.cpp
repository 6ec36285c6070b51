// The overview, the idea lists, search, related ideas, themes and the review inbox,
// called through the dispatcher with JSON as the page calls them.
#include <map>

#include "app/views_fixture.hpp"

namespace noverra::test {
namespace {

// Seeds ideas and chats, calls one list command by name through the dispatcher, and checks the
// JSON that comes back. Tests compare the exact text where key order and null values matter, and
// only the ids where the choice or order of the ideas matters. The many() helper fills the store
// past the size limits, and its rising update times make the expected order predictable. Refused
// arguments are checked by a part of the error text.
class ViewsListsTest : public ViewsTest {
protected:
    // `n` accepted ideas m00000000.. whose updated_at rises with the number.
    void many(int n, const std::string& status = "reviewed") {
        // One transaction holds all the inserts, since thousands of separate commits would be
        // slow. The ideas are visible to a command only as a finished set after COMMIT.
        exec("BEGIN");
        for (int i = 0; i < n; ++i) {
            char id[16], at[32];
            // The number is written as eight hex digits, so idea 44 is m0000002c. Tests that name
            // a single idea must use the hex form.
            std::snprintf(id, sizeof id, "m%08x", i);
            // The number is read as seconds after midnight: 3661 gives 01:01:01 and 5000 gives
            // 01:23:20. This stays a valid time of one day for n up to 86400, and the fixed width
            // makes text order equal time order.
            std::snprintf(at, sizeof at, "2025-01-01T%02d:%02d:%02dZ", i / 3600, i / 60 % 60, i % 60);
            idea({.id = id, .name = "note " + std::to_string(i), .status = status, .updated_at = at});
        }
        exec("COMMIT");
    }
};

TEST_F(ViewsListsTest, OverviewOfAnEmptyStoreIsEmptyListAndZeroCountsInOrder) {
    Answer a = call("overview", Json::object());
    ASSERT_TRUE(a.ok) << a.text;
    // The whole text is compared, so an added, renamed or moved key fails here even when every
    // count is still zero.
    EXPECT_EQ(a.text,
              R"({"projects":[],"inbox":0,"suggestions":0,"memories":0,"global":0,"sessions_7d":0,)"
              R"("cross_project_uses_7d":0})");
}

TEST_F(ViewsListsTest, OverviewProjectEntryHasEveryKeyInOrderWithNullForNeverSeen) {
    int64_t p = project("/work/app");
    exec("INSERT INTO project_topics (project_id, topic) VALUES (" + std::to_string(p) + ", 'build')");
    idea({.id = "m00000001", .name = "Lint before commit", .scope = "project", .project_id = p, .status = "new"});
    idea({.id = "m00000002", .name = "Prefer small releases", .scope = "global", .project_id = p});
    idea({.id = "m00000003", .name = "Old habit", .scope = "project", .project_id = p, .status = "archived"});
    // An argument the command does not know must not make it fail.
    Answer a = call("overview", Json{{"ignored", 1}});
    ASSERT_TRUE(a.ok) << a.text;
    // The archived idea counts nowhere. The new project idea and the global one give memories 2,
    // and the new one alone gives new_memories 1 and inbox 1. The project's own count includes the
    // global idea because its project_id points there.
    EXPECT_EQ(a.text, R"({"projects":[{"id":)" + std::to_string(p) +
                          R"(,"root":"/work/app","name":"app","private":false,"topics":["build"],"memories":2,)"
                          R"("new_memories":1,"last_seen_at":null}],"inbox":1,"suggestions":0,"memories":2,"global":1,)"
                          R"("sessions_7d":0,"cross_project_uses_7d":0})");
}

TEST_F(ViewsListsTest, ListMemoriesDefaultsToActivePinnedFirstThenLatestChange) {
    idea({.id = "m00000001", .status = "reviewed", .updated_at = "2025-01-03T00:00:00Z"});
    idea({.id = "m00000002", .status = "pinned", .updated_at = "2025-01-01T00:00:00Z"});
    idea({.id = "m00000003", .status = "new", .updated_at = "2025-01-04T00:00:00Z"});
    idea({.id = "m00000004", .status = "archived", .updated_at = "2025-01-05T00:00:00Z"});
    Json got = call_ok("list_memories", {{"filter", Json::object()}});
    // The pinned idea leads although its change is the oldest. The other two follow by updated_at,
    // 4 January before 3 January. The archived idea has the latest change of all and is still left
    // out, while a new idea counts as active.
    EXPECT_EQ(ids(got), (std::vector<std::string>{"m00000002", "m00000003", "m00000001"}));
    // The record itself: sixteen keys, absent values null.
    EXPECT_EQ(got[0].dump(),
              R"({"id":"m00000002","name":"idea","description":"a summary","body":"body","type":"project",)"
              R"("scope":"global","topic":null,"project_id":null,"project_name":null,"status":"pinned",)"
              R"("author":"claude","origin_session":null,"source_path":null,"created_at":"2025-01-01T00:00:00Z",)"
              R"("updated_at":"2025-01-01T00:00:00Z","use_count":0})");
}

TEST_F(ViewsListsTest, ListMemoriesFiltersByEachKeyAndLeavesHiddenIdeasOut) {
    int64_t app_id = project("/work/app");
    int64_t api_id = project("/work/api");
    idea({.id = "m00000001", .name = "cache warmup", .scope = "project", .project_id = app_id});
    idea({.id = "m00000002", .type = "user", .scope = "topic", .topic = "ci", .project_id = api_id, .status = "new"});
    idea({.id = "m00000003", .scope = "global", .status = "archived"});
    idea({.id = "m00000004", .scope = "global", .status = "archived"});
    // This idea differs from m00000003 only in hidden_status, so that column alone explains why it
    // is missing under both "archived" and "all".
    exec("UPDATE memories SET hidden_status = 'reviewed' WHERE id = 'm00000004'");
    struct Case {
        Json filter;
        std::vector<std::string> want;
    };
    // Each row pairs a filter with the ids it must let through. Without a status, archived ideas
    // stay out. A null value acts like an absent key and an unknown key is ignored, so the row
    // with two nulls gives the same two ideas as no filter. A limit of 0 means no ideas, not an
    // unlimited list.
    const std::vector<Case> cases = {
        {{{"project_id", app_id}}, {"m00000001"}},
        {{{"scope", "topic"}}, {"m00000002"}},
        {{{"type", "user"}}, {"m00000002"}},
        {{{"status", "new"}}, {"m00000002"}},
        {{{"status", "archived"}}, {"m00000003"}},
        {{{"status", "all"}, {"limit", 10000}}, {"m00000001", "m00000002", "m00000003"}},
        {{{"query", "warmup"}}, {"m00000001"}},
        {{{"project_id", nullptr}, {"scope", nullptr}, {"other", "x"}}, {"m00000001", "m00000002"}},
        {{{"limit", 1}}, {"m00000001"}},
        {{{"limit", 0}}, {}},
    };
    for (const auto& c : cases) {
        Json got = call_ok("list_memories", {{"filter", c.filter}});
        auto got_ids = ids(got);
        // These cases check which ideas are chosen, not their order, so the ids are sorted first.
        // The wanted lists must therefore be written in ascending order.
        std::sort(got_ids.begin(), got_ids.end());
        EXPECT_EQ(got_ids, c.want) << c.filter.dump();
    }
}

TEST_F(ViewsListsTest, ListMemoriesGivesAtMost500UnlessAskedAndNever5001) {
    // One idea more than the 5000 cap, so a list that ignored the cap would show 5001.
    many(5001);
    EXPECT_EQ(call_ok("list_memories", {{"filter", Json::object()}}).size(), 500u);
    EXPECT_EQ(call_ok("list_memories", {{"filter", {{"limit", 10000}}}}).size(), 5000u);
    // A negative limit read as unsigned is past the most the list gives.
    EXPECT_EQ(call_ok("list_memories", {{"filter", {{"limit", -1}}}}).size(), 5000u);
    // The largest signed value is cut to the cap instead of being refused, and must not overflow
    // on the way.
    EXPECT_EQ(call_ok("list_memories", {{"filter", {{"limit", INT64_MAX}}}}).size(), 5000u);
}

TEST_F(ViewsListsTest, ListMemoriesRefusesAnIllShapedFilter) {
    struct Case {
        Json args;
        std::string wanted;  // a part of the error text
    };
    // A null filter is reported as missing, while a filter of another shape is reported as
    // invalid. Inside the filter the error names the inner key. UINT64_MAX does not fit a signed
    // 64-bit number and is refused, unlike INT64_MAX, which is cut to the cap. A project id given
    // as text is not converted.
    const std::vector<Case> cases = {
        {Json::object(), "missing required key filter"},
        {{{"filter", nullptr}}, "missing required key filter"},
        {{{"filter", Json::array()}}, "invalid args `filter`"},
        {{{"filter", "status=new"}}, "invalid args `filter`"},
        {{{"filter", {{"limit", 1.5}}}}, "invalid args `limit`"},
        {{{"filter", {{"limit", UINT64_MAX}}}}, "invalid args `limit`"},
        {{{"filter", {{"project_id", "7"}}}}, "invalid args `project_id`"},
        {{{"filter", {{"status", 1}}}}, "invalid args `status`"},
        {{{"filter", {{"query", Json::array({"a"})}}}}, "invalid args `query`"},
    };
    for (const auto& c : cases) {
        std::string err = call_err("list_memories", c.args);
        // Only a part of the message is compared, so the wording around it can change. The
        // arguments are printed to show which case failed.
        EXPECT_NE(err.find(c.wanted), std::string::npos) << c.args.dump() << " -> " << err;
        EXPECT_NE(err.find("list_memories"), std::string::npos) << err;
    }
}

TEST_F(ViewsListsTest, SearchWithoutAMatchAnswersTwoEmptyLists) {
    idea({.id = "m00000001", .name = "Postgres vacuum schedule"});
    Answer a = call("search_ideas", {{"query", "kubernetes"}});
    ASSERT_TRUE(a.ok) << a.text;
    // The one stored idea shares no word with the query, and it must not turn up as related
    // either.
    EXPECT_EQ(a.text, R"({"matches":[],"related":[]})");
}

TEST_F(ViewsListsTest, SearchWithoutAFullTextTermListsThe40LatestActiveIdeasPinnedFirst) {
    // Numbers 0 to 44 are stored. Number 0 is then pinned and 44 (2c in hex) archived, which
    // leaves 44 active ideas for a list of 40.
    many(45);
    exec("UPDATE memories SET status = 'pinned' WHERE id = 'm00000000'");
    exec("UPDATE memories SET status = 'archived' WHERE id = 'm0000002c'");
    // A single letter or bare punctuation gives nothing to search for, so the command falls back
    // to the latest ideas instead of answering with no match.
    for (const char* q : {"a", "!!", ""}) {
        Json got = call_ok("search_ideas", {{"query", q}});
        auto m = ids(got["matches"]);
        ASSERT_EQ(m.size(), 40u) << q;
        EXPECT_EQ(m[0], "m00000000") << q;
        EXPECT_EQ(m[1], "m0000002b") << q;  // the archived 2c is left out
        // After the pinned idea come 39 others, from number 43 down to 5. Numbers 1 to 4 are
        // active but fall past the end.
        EXPECT_EQ(m[39], "m00000005") << q;
    }
}

TEST_F(ViewsListsTest, SearchRelatedIdeasAreNeverMatchesAndAtMostEight) {
    exec("BEGIN");
    // These twenty hold the query word in their name, so they must all be matches. The zeros pad
    // each number to seven digits: 7 becomes m10000007 and 12 becomes m10000012.
    for (int i = 0; i < 20; ++i)
        idea({.id = "m1" + std::string(7 - std::to_string(i).size(), '0') + std::to_string(i),
              .name = "Redis cache eviction " + std::to_string(i),
              .body = "eviction policy lru volatile keys"});
    // These thirty share eviction, policy, lru, volatile and keys with the matches but never say
    // redis, so they can appear only as related ideas.
    for (int i = 0; i < 30; ++i)
        idea({.id = "m2" + std::string(7 - std::to_string(i).size(), '0') + std::to_string(i),
              .name = "eviction policy note " + std::to_string(i), .body = "volatile keys lru expiry policy"});
    // Ideas on other things make the shared words rare enough to weigh.
    for (int i = 0; i < 100; ++i)
        idea({.id = "m3" + std::string(7 - std::to_string(i).size(), '0') + std::to_string(i),
              .name = "coffee brewing " + std::to_string(i), .description = "grind ratio water"});
    exec("COMMIT");
    Json got = call_ok("search_ideas", {{"query", "redis"}});
    auto matches = ids(got["matches"]);
    ASSERT_EQ(matches.size(), 20u);
    // Without this check an empty related list would skip the loop below and pass unnoticed.
    ASSERT_FALSE(got["related"].empty());
    EXPECT_LE(got["related"].size(), 8u);
    for (const auto& r : got["related"]) {
        std::string id = r["memory"]["id"];
        // An idea that already matched must not be repeated as related, however many words it
        // shares with the other matches.
        EXPECT_EQ(std::find(matches.begin(), matches.end(), id), matches.end()) << id;
        // Weak relations are dropped: a score below 0.1 is not listed, and at most three shared
        // words are named for each idea.
        EXPECT_GE(r["score"].get<double>(), 0.1);
        EXPECT_LE(r["shared"].size(), 3u);
        EXPECT_EQ(r.begin().key(), "memory");
    }
}

TEST_F(ViewsListsTest, SearchRefusesAQueryThatIsNoText) {
    // An absent query is a missing key, but a null one is a value of the wrong type. This differs
    // from list_memories, where a null filter counts as missing.
    EXPECT_NE(call_err("search_ideas", Json::object()).find("missing required key query"), std::string::npos);
    EXPECT_NE(call_err("search_ideas", {{"query", nullptr}}).find("invalid args `query`"), std::string::npos);
    EXPECT_NE(call_err("search_ideas", {{"query", 7}}).find("invalid args `query`"), std::string::npos);
}

TEST_F(ViewsListsTest, RelatedIdeasOfAnIdeaOutsideTheActiveListOrAloneAreEmpty) {
    idea({.id = "m00000001", .name = "Gradle build cache", .body = "gradle cache remote build"});
    // The idea is not related to itself, so a store with nothing else to compare gives an empty
    // list.
    EXPECT_EQ(call("related_ideas", {{"id", "m00000001"}}).text, "[]");  // the only active idea
    // Nearly the same words as m00000001, so only its archived status can explain the empty answer
    // when it is asked about.
    idea({.id = "m00000002", .name = "Gradle build cache remote", .body = "gradle cache remote build",
          .status = "archived"});
    EXPECT_EQ(call("related_ideas", {{"id", "m00000002"}}).text, "[]");
    // An unknown id is answered with an empty list, not an error. Only an id of the wrong type is
    // refused.
    EXPECT_EQ(call("related_ideas", {{"id", "m99999999"}}).text, "[]");
    EXPECT_NE(call_err("related_ideas", {{"id", 1}}).find("invalid args `id`"), std::string::npos);
}

TEST_F(ViewsListsTest, RelatedIdeasLeaveTheIdeaItselfOut) {
    idea({.id = "m00000001", .name = "Gradle build cache", .body = "gradle cache remote build"});
    idea({.id = "m00000002", .name = "Gradle remote cache", .body = "gradle cache remote settings"});
    idea({.id = "m00000003", .name = "Unrelated", .body = "coffee brewing ratio"});
    Json got = call_ok("related_ideas", {{"id", "m00000001"}});
    // Exactly one entry proves two things at once: the idea asked about is absent, and so is the
    // one whose name and body share nothing with it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["memory"]["id"], "m00000002");
}

TEST_F(ViewsListsTest, IdeasComeNewestCreatedFirstWithTheirThemes) {
    int64_t p = project("/work/app");
    exec("INSERT INTO project_topics (project_id, topic) VALUES (" + std::to_string(p) + ", 'deploy')");
    idea({.id = "m00000001", .scope = "topic", .topic = "deploy", .project_id = p,
          .created_at = "2025-01-01T00:00:00Z", .updated_at = "2025-01-09T00:00:00Z"});
    idea({.id = "m00000002", .created_at = "2025-01-05T00:00:00Z", .updated_at = "2025-01-05T00:00:00Z"});
    idea({.id = "m00000003", .created_at = "2025-01-03T00:00:00Z", .updated_at = "2025-01-03T00:00:00Z"});
    idea({.id = "m00000004", .status = "archived", .created_at = "2025-01-08T00:00:00Z"});
    Json got = call_ok("ideas");
    EXPECT_EQ(got.begin().key(), "ideas");
    // The order follows created_at: 5, 3, then 1 January. The last idea has the latest updated_at,
    // so sorting by change would put it first. The archived idea was created latest and is left
    // out.
    EXPECT_EQ(ids(got["ideas"]), (std::vector<std::string>{"m00000002", "m00000003", "m00000001"}));
    ASSERT_EQ(got["themes"].size(), 1u);
    // Only m00000001 carries a topic, and the two ideas without one form no theme of their own.
    EXPECT_EQ(got["themes"][0].dump(), R"({"name":"deploy","topic":true,"ids":["m00000001"]})");
}

TEST_F(ViewsListsTest, InboxWithoutProposalsStillComputesTheSuggestions) {
    // The two ideas agree in name and description, which makes them a pair for a suggestion.
    // Neither is new, so the proposal list stays empty.
    idea({.id = "m00000001", .name = "Run migrations before deploy", .description = "database migrations deploy order"});
    idea({.id = "m00000002", .name = "Run migrations before deploy", .description = "database migrations deploy order"});
    Answer a = call("inbox");
    ASSERT_TRUE(a.ok) << a.text;
    Json got = Json::parse(a.text);
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix. The suggestion's key is its idea ids joined by a comma; the text after it is not
    // fixed here.
    EXPECT_EQ(a.text.rfind(R"({"new":[],"chat_titles":{},"suggestions":[{"key":"m00000001,m00000002",)", 0), 0u)
        << a.text;
    ASSERT_EQ(got["suggestions"].size(), 1u);
    EXPECT_EQ(ids(got["suggestions"][0]["memories"]), (std::vector<std::string>{"m00000001", "m00000002"}));
}

TEST_F(ViewsListsTest, InboxListsProposalsNewestCreatedFirstWithTheirChatTitles) {
    int64_t p = project("/work/app");
    chat({.id = "c-one", .project_id = p, .title = "Fix the login"});
    // This chat has no title, so the expected name comes from its prompt: the blank first line is
    // skipped, the indent is trimmed, and the text after the next line break is dropped.
    chat({.id = "c-two", .project_id = p, .first_prompt = "\n  why does CI fail?\nmore"});
    // Equal creation times keep the query order: the more recently updated first.
    idea({.id = "m00000001", .status = "new", .origin_session = "c-one", .created_at = "2025-01-02T00:00:00Z",
          .updated_at = "2025-01-02T00:00:00Z"});
    idea({.id = "m00000002", .status = "new", .origin_session = "c-two", .created_at = "2025-01-02T00:00:00Z",
          .updated_at = "2025-01-07T00:00:00Z"});
    idea({.id = "m00000003", .status = "new", .created_at = "2025-01-05T00:00:00Z",
          .updated_at = "2025-01-05T00:00:00Z"});
    // An accepted idea from the same chat must not appear among the proposals.
    idea({.id = "m00000004", .status = "reviewed", .origin_session = "c-one"});
    Json got = call_ok("inbox");
    EXPECT_EQ(ids(got["new"]), (std::vector<std::string>{"m00000003", "m00000002", "m00000001"}));
    // A map keyed by chat ids comes in no defined order.
    using Titles = std::map<std::string, std::string>;
    // Both chats behind proposals have an entry, while m00000003 has no chat and adds none.
    EXPECT_EQ(got["chat_titles"].get<Titles>(), (Titles{{"c-one", "Fix the login"}, {"c-two", "why does CI fail?"}}));
}

TEST_F(ViewsListsTest, InboxListsProposalsBeyondTheFirst5000ActiveIdeas) {
    // These ideas are accepted and were all updated in 2025, so they fill the first 5000 places by
    // themselves.
    many(5000);
    // Updated before every other idea: both come after the first 5,000 active ones.
    idea({.id = "n1", .status = "new", .created_at = "2024-01-01T00:00:00Z", .updated_at = "2024-01-03T00:00:00Z"});
    idea({.id = "n2", .status = "new", .created_at = "2024-01-02T00:00:00Z", .updated_at = "2024-01-02T00:00:00Z"});
    Json got = call_ok("inbox");
    // The two creation and update times run in opposite order. Newest created gives n2 first,
    // while latest change would give n1 first, so the proposals must be sorted again after they
    // are read.
    EXPECT_EQ(ids(got["new"]), (std::vector<std::string>{"n2", "n1"}));
    // The suggestions still compare only the first 5,000: the proposals are not among them.
    for (const auto& s : got["suggestions"])
        for (const auto& m : s["memories"]) EXPECT_NE(m["status"], "new");
}

}  // namespace
}  // namespace noverra::test
