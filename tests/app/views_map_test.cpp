// The map through the dispatcher: which projects and chats are shown, what the
// filter leaves out, links, shares, groups and the totals.
#include "app/views_fixture.hpp"
#include "noverra/groups.hpp"

namespace noverra::test {
namespace {

// Builds small stores of projects, chats, ideas and shares, then asks mnem_map for a view and
// checks what it shows, hides and counts. The filter decides which chats appear, while project
// counts and store totals do not depend on it. Links need both of their projects on the map, and a
// share needs its chat and its target project. A successful call also rewrites the stored project
// groups, which two tests use to see whether the command ran.
class ViewsMapTest : public ViewsTest {
protected:
    Json map(const Json& filter) { return call_ok("mnem_map", {{"filter", filter}}); }
    static std::vector<int64_t> project_ids(const Json& view) {
        std::vector<int64_t> out;
        for (const auto& p : view["projects"]) out.push_back(p["id"]);
        return out;
    }
    // The insert names no columns, so the values must follow the table's own order: idea, target
    // project, time. The idea and the project are seeded before they are shared.
    void share(const std::string& memory, int64_t into) {
        Status st = db.execute("INSERT INTO memory_shares VALUES (?1, ?2, '2025-01-01T00:00:00Z')", memory, into);
        ASSERT_TRUE(st.ok()) << st.error().full_form();
    }
};

TEST_F(ViewsMapTest, EmptyStoreAnswersEmptyListsAndZeroTotalsAndEmptiesTheGroups) {
    // A group left over from projects that do not exist. The call must remove it, which shows that
    // asking for the map also writes to the store.
    exec("INSERT INTO project_groups (anchor, number, name, projects) VALUES (1, 1, 'old', '1,2')");
    Answer a = call("mnem_map", {{"filter", Json::object()}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, R"({"projects":[],"chats":[],"links":[],"shares":[],"groups":[],"hidden":0,"pending":0,)"
                      R"("asked":0,"proposed":0,"global":0})");
    // A query that gives no number becomes -1, which cannot pass for the wanted 0.
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM project_groups")->value_or(-1), 0);
}

TEST_F(ViewsMapTest, ChatsWithoutAcceptedIdeasAreHiddenUnlessIncludedAndProjectsKeepTheirCounts) {
    int64_t p = project("/work/app");
    chat({.id = "c-acc", .project_id = p, .title = "Accepted", .started_at = "2025-01-01T00:00:00Z",
          .last_active_at = "2025-01-03T00:00:00Z"});
    // Its only idea is a proposal, which does not count as accepted, so the default view hides
    // this chat.
    chat({.id = "c-new", .project_id = p, .started_at = "2025-01-02T00:00:00Z"});
    idea({.id = "m00000001", .scope = "project", .project_id = p, .origin_session = "c-acc"});
    idea({.id = "m00000002", .scope = "global", .project_id = p, .status = "pinned", .origin_session = "c-acc"});
    idea({.id = "m00000003", .scope = "project", .project_id = p, .status = "new", .origin_session = "c-new"});
    idea({.id = "m00000004", .scope = "project", .project_id = p, .status = "archived", .origin_session = "c-acc"});

    Answer a = call("mnem_map", {{"filter", {{"include_empty", false}}}});
    ASSERT_TRUE(a.ok) << a.text;
    // The project keeps both chats in its count although one is hidden. The reviewed and the
    // pinned idea give accepted 2, the new one gives proposed 1, and the archived one counts
    // nowhere. The shown chat has ideas 2, of which one is global.
    EXPECT_EQ(a.text, R"({"projects":[{"id":)" + std::to_string(p) +
                          R"(,"root":"/work/app","name":"app","private":false,"topics":[],"chats":2,"proposed":1,)"
                          R"("accepted":2,"shared_in":0}],"chats":[{"id":"c-acc","project_id":)" +
                          std::to_string(p) +
                          R"(,"title":"Accepted","started_at":"2025-01-01T00:00:00Z",)"
                          R"("last_active_at":"2025-01-03T00:00:00Z","ideas":2,"proposed":0,"global_ideas":1}],)"
                          R"("links":[],"shares":[],"groups":[],"hidden":1,"pending":0,"asked":0,"proposed":1,)"
                          R"("global":1})");

    // With empty chats included, c-new comes second because it was last active a day before c-acc,
    // and nothing is hidden any more.
    Json all = map({{"include_empty", true}});
    ASSERT_EQ(all["chats"].size(), 2u);
    EXPECT_EQ(all["chats"][1]["id"], "c-new");
    // Without a title or a first prompt, the name is built from the chat's id.
    EXPECT_EQ(all["chats"][1]["title"], "Chat c-new");
    // No last activity was stored, so the start time stands in for it.
    EXPECT_EQ(all["chats"][1]["last_active_at"], "2025-01-02T00:00:00Z");
    EXPECT_EQ(all["chats"][1]["proposed"], 1);
    EXPECT_EQ(all["hidden"], 0);
}

TEST_F(ViewsMapTest, DaysLeaveOutChatsLastActiveBeforeTheCutoff) {
    int64_t p = project("/work/app");
    chat({.id = "old", .project_id = p, .started_at = "2020-01-01T00:00:00Z"});
    chat({.id = "future", .project_id = p, .started_at = "9000-01-01T00:00:00Z"});
    // An hour before now, so the cases hold whenever the test runs. The other two chats lie years
    // away on either side of the clock.
    chat({.id = "recent", .project_id = p, .started_at = format_timestamp(std::time(nullptr) - 3600)});
    struct Case {
        Json days;
        std::vector<std::string> shown;
    };
    // The chats come latest active first. Null sets no cutoff. One day back keeps the chat of an
    // hour ago, zero days puts the cutoff at now and drops it, and minus one moves the cutoff to
    // tomorrow, which only the chat in the year 9000 passes.
    const std::vector<Case> cases = {
        {nullptr, {"future", "recent", "old"}},
        {1, {"future", "recent"}},
        {0, {"future"}},           // only chats active at or after the current second
        {-1, {"future"}},          // a cutoff in the future
        {700000, {"future", "recent", "old"}},  // nearly two thousand years back
    };
    for (const auto& c : cases) {
        Json view = map({{"include_empty", true}, {"days", c.days}});
        EXPECT_EQ(ids(view["chats"]), c.shown) << c.days.dump();
        // Each of the three chats is either shown or counted as hidden, so one day gives two shown
        // and one hidden.
        EXPECT_EQ(view["hidden"], 3 - c.shown.size()) << c.days.dump();
        EXPECT_EQ(view["projects"][0]["chats"], 3) << c.days.dump();  // independent of the filter
    }
}

TEST_F(ViewsMapTest, DaysWhoseCutoffLeavesTheCalendarAreRefusedBeforeAnyQuery) {
    // The store has no projects, so a map that ran would delete this row. It must still be there
    // after every refused call.
    exec("INSERT INTO project_groups (anchor, number, name, projects) VALUES (1, 1, 'old', '1,2')");
    // Four million days back is about 10,950 years, before year 0, and three million days ahead is
    // about 8,200 years, past 9999. The two 64-bit limits would overflow if multiplied by 86,400
    // seconds, so the range must be checked before such a product is formed.
    for (int64_t days : {int64_t{4000000}, int64_t{-3000000}, INT64_MAX, INT64_MIN}) {
        std::string err = call_err("mnem_map", {{"filter", {{"days", days}}}});
        EXPECT_NE(err.find("days " + std::to_string(days) + " is out of range"), std::string::npos) << err;
    }
    // Nothing ran: the stored groups were not rewritten.
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM project_groups")->value_or(-1), 1);
}

TEST_F(ViewsMapTest, AnIllTypedFilterIsAnArgumentError) {
    // A null include_empty is refused, although a null days is accepted as no cutoff. The number 1
    // is not taken for true, nor the text "7" for a number. UINT64_MAX already fails as a type
    // because it does not fit a signed 64-bit number, while INT64_MAX passes that step and fails
    // on its range.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(), "missing required key filter"},
        {{{"filter", Json::array()}}, "invalid args `filter`"},
        {{{"filter", {{"include_empty", nullptr}}}}, "invalid args `include_empty`"},
        {{{"filter", {{"include_empty", 1}}}}, "invalid args `include_empty`"},
        {{{"filter", {{"days", 1.5}}}}, "invalid args `days`"},
        {{{"filter", {{"days", "7"}}}}, "invalid args `days`"},
        {{{"filter", {{"days", UINT64_MAX}}}}, "invalid args `days`"},
    };
    for (const auto& [args, wanted] : cases) {
        std::string err = call_err("mnem_map", args);
        EXPECT_NE(err.find(wanted), std::string::npos) << args.dump() << " -> " << err;
    }
    // Other keys are ignored.
    EXPECT_TRUE(call("mnem_map", {{"filter", {{"days", nullptr}, {"zoom", 3}}}}).ok);
}

TEST_F(ViewsMapTest, OnlyProjectsWithChatsOrLiveIdeasShowAndLinksAndSharesNeedBothEnds) {
    int64_t a = project("/work/a");
    int64_t b = project("/work/b");
    int64_t empty = project("/work/empty");     // neither chats nor live ideas
    int64_t removed = project("/work/removed");
    chat({.id = "ca", .project_id = a});
    chat({.id = "cr", .project_id = removed});
    // This chat has only a proposal, so the default filter hides it. It still counts as a chat of
    // project b, which keeps b on the map.
    chat({.id = "cb-left-out", .project_id = b});
    idea({.id = "m00000001", .scope = "project", .project_id = a, .origin_session = "ca"});
    idea({.id = "m00000002", .scope = "project", .project_id = a, .origin_session = "ca"});
    idea({.id = "m00000003", .scope = "project", .project_id = b, .status = "archived"});
    idea({.id = "m00000004", .scope = "project", .project_id = b, .status = "new", .origin_session = "cb-left-out"});
    idea({.id = "m00000005", .scope = "project", .project_id = removed, .origin_session = "cr"});
    ASSERT_TRUE(connect_projects(db, a, b).ok());
    // The link from b to the empty project is stored but must not be drawn, because one of its
    // ends is not shown.
    ASSERT_TRUE(connect_projects(db, b, empty).ok());
    // The two shares from chat ca into b become one row with a count of 2. The share into the
    // empty project has no shown target, and the one from the removed project has no shown chat,
    // so both are dropped.
    share("m00000001", b);
    share("m00000002", b);
    share("m00000001", empty);
    share("m00000005", a);
    // The project is hidden only after its chat, idea and share exist, so all of them must
    // disappear along with it.
    exec("UPDATE projects SET hidden_at = '2025-01-01T00:00:00Z' WHERE id = " + std::to_string(removed));
    exec("UPDATE projects SET last_seen_at = '2025-01-02T00:00:00Z' WHERE id = " + std::to_string(a));
    exec("UPDATE projects SET last_seen_at = '2025-01-03T00:00:00Z' WHERE id = " + std::to_string(b));

    Json view = map(Json::object());
    EXPECT_EQ(project_ids(view), (std::vector<int64_t>{b, a}));  // most recently seen first
    EXPECT_EQ(view["links"].dump(), R"([{"a":)" + std::to_string(a) + R"(,"b":)" + std::to_string(b) + "}]");
    EXPECT_EQ(view["shares"].size(), 1u);
    EXPECT_EQ(view["shares"][0]["chat"], "ca");
    EXPECT_EQ(view["shares"][0]["to"], b);
    EXPECT_EQ(view["shares"][0]["ideas"], 2);
    auto shared = view["shares"][0]["memories"].get<std::vector<std::string>>();
    // The order of the ids within a share row is left open, so they are sorted before the
    // comparison.
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, (std::vector<std::string>{"m00000001", "m00000002"}));
    // Project b stands first in the list, and both ideas shared into it are counted.
    EXPECT_EQ(view["projects"][0]["shared_in"], 2);
    // The group holds every visible linked project, the one not shown too.
    ASSERT_EQ(view["groups"].size(), 1u);
    EXPECT_EQ(view["groups"][0]["projects"], (Json{a, b, empty}));
    // The removed project's chat counts nowhere.
    EXPECT_EQ(view["hidden"], 1);  // cb-left-out only
    for (const auto& c : view["chats"]) EXPECT_NE(c["id"], "cr");
}

TEST_F(ViewsMapTest, SharesAndSharedInCountOnlyAcceptedNonGlobalIdeasOfPublicProjects) {
    int64_t a = project("/work/a");
    int64_t b = project("/work/b");
    int64_t c = project("/work/c");
    int64_t secret = project("/work/secret");
    // The private flag is set on the source project, so its idea must stay out of the counts of
    // the public project it is shared into.
    exec("UPDATE projects SET private = 1 WHERE id = " + std::to_string(secret));
    chat({.id = "ca", .project_id = a});
    chat({.id = "cb", .project_id = b});
    chat({.id = "cs", .project_id = secret});
    chat({.id = "cc", .project_id = c});  // a project is shown with a chat or a live idea
    struct Shared {
        const char* id;
        std::optional<int64_t> project;
        const char* scope;
        const char* status;
        std::optional<std::string> chat;
        int64_t into;
    };
    // Each row changes one property that decides whether a share counts. The shared_in count needs
    // an accepted, non-global idea that does not come from a private project. A share row also
    // needs a source project and a chat, so the last two ideas count in the first but not in the
    // second.
    const Shared shared[] = {
        {"m00000001", a, "project", "reviewed", "ca", c},  // counts in both
        {"m00000002", a, "project", "pinned", "ca", c},    // counts in both
        {"m00000003", b, "project", "reviewed", "cb", c},  // counts in both, another chat
        {"m00000004", a, "project", "reviewed", "ca", b},  // counts in both, another target
        {"m00000005", a, "global", "reviewed", "ca", c},   // global: neither
        {"m00000006", a, "project", "new", "ca", c},       // proposed: neither
        {"m00000007", secret, "project", "reviewed", "cs", c},  // private project: neither
        {"m00000008", std::nullopt, "topic", "reviewed", "ca", c},  // no project: shared in, no share row
        {"m00000009", a, "project", "reviewed", std::nullopt, c},   // no chat: shared in, no share row
    };
    for (const auto& s : shared) {
        idea({.id = s.id, .scope = s.scope, .project_id = s.project, .status = s.status, .origin_session = s.chat});
        share(s.id, s.into);
    }

    Json view = map({{"include_empty", true}});
    std::map<int64_t, int64_t> shared_in;
    for (const auto& p : view["projects"]) shared_in[p["id"]] = p["shared_in"];
    // Ideas 1, 2, 3, 8 and 9 count for c, and idea 4 for b. Ideas 5, 6 and 7 are also shared into
    // c but add nothing.
    EXPECT_EQ(shared_in[c], 5);
    EXPECT_EQ(shared_in[b], 1);
    EXPECT_EQ(shared_in[a], 0);
    // By chat, then by target; each with its count and ids.
    std::vector<std::tuple<std::string, int64_t, int64_t, std::vector<std::string>>> rows;
    // Rows are copied in the order they arrive, so the comparison below checks their sorting too.
    // Only the ids within a row are sorted here.
    for (const auto& s : view["shares"]) {
        auto ids = s["memories"].get<std::vector<std::string>>();
        std::sort(ids.begin(), ids.end());
        rows.emplace_back(s["chat"], s["to"], s["ideas"], ids);
    }
    using Row = std::tuple<std::string, int64_t, int64_t, std::vector<std::string>>;
    std::vector<Row> want = {Row{"ca", b, 1, {"m00000004"}}, Row{"ca", c, 2, {"m00000001", "m00000002"}},
                             Row{"cb", c, 1, {"m00000003"}}};
    // Rows of one chat are ordered by the target's id. The wanted list assumes that b has the
    // smaller id, so its two ca rows change places if it does not.
    if (b > c) std::swap(want[0], want[1]);
    EXPECT_EQ(rows, want);
}

TEST_F(ViewsMapTest, ASharefromAChatTheFilterLeftOutIsNotShown) {
    int64_t a = project("/work/a");
    int64_t b = project("/work/b");
    // Its accepted idea keeps this chat in the default view, so only the days filter can remove
    // it.
    chat({.id = "ca", .project_id = a, .started_at = "2020-01-01T00:00:00Z"});
    chat({.id = "cb", .project_id = b});
    idea({.id = "m00000001", .scope = "project", .project_id = a, .origin_session = "ca"});
    share("m00000001", b);
    EXPECT_EQ(map(Json::object())["shares"].size(), 1u);
    // A cutoff 30 days back falls after the chat's start in 2020. The chat leaves the view and
    // takes its share along, although the share is still stored.
    EXPECT_EQ(map({{"days", 30}})["shares"].size(), 0u);
}

TEST_F(ViewsMapTest, TotalsCountPendingAndAskedChatsAndIdeasOfTheWholeStore) {
    int64_t p = project("/work/app");
    chat({.id = "pend1", .project_id = p, .transcript_path = transcript("p1")});
    chat({.id = "pend2", .project_id = p, .transcript_path = transcript("p2"),
          .ideas_asked_at = "2025-01-01T00:00:00Z"});
    chat({.id = "tired", .project_id = p, .transcript_path = transcript("t")});
    // ChatSeed has no field for the tries, so they are set afterwards. Two tries are enough to
    // take the chat out of the pending count, even though its transcript exists.
    exec("UPDATE sessions SET catch_up_tries = 2 WHERE id = 'tired'");
    idea({.id = "m00000001", .status = "new"});
    idea({.id = "m00000002", .scope = "global", .status = "reviewed"});
    idea({.id = "m00000003", .scope = "global", .status = "archived"});
    // None of these chats has an accepted idea, so the default view shows none of them. The totals
    // must count them all the same.
    Json view = map(Json::object());
    // Both pend1 and pend2 are pending. The second was already asked for ideas, so it counts in
    // asked as well and the two totals overlap.
    EXPECT_EQ(view["pending"], 2);
    EXPECT_EQ(view["asked"], 1);
    // The ideas belong to no project, yet they are counted: one new idea as proposed and one
    // accepted idea as global. The archived global idea is left out.
    EXPECT_EQ(view["proposed"], 1);
    EXPECT_EQ(view["global"], 1);
}

}  // namespace
}  // namespace noverra::test
