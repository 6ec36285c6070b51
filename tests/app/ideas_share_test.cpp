// The sharing commands through the dispatcher: what a call creates or removes,
// the pairs it answers, its events, and that a refused call stores nothing.
#include "app/ideas_fixture.hpp"
#include "noverra/removed.hpp"

namespace noverra::test {
namespace {

using ::testing::HasSubstr;

class ShareTest : public IdeasTest {
protected:
    // The base SetUp creates app and api; this adds two more targets. The private flag is set by
    // SQL because set_project_private logs an event, and the tests below count events exactly.
    void SetUp() override {
        IdeasTest::SetUp();
        web = *ensure_project(db, "/work/web");
        secret = *ensure_project(db, "/work/secret");
        ASSERT_TRUE(db.execute("UPDATE projects SET private = 1 WHERE id = ?1", secret).ok());
    }
    // The keys stand in the order the commands answer them, which matters where a test compares
    // dumped text.
    static Json share(const std::string& id, int64_t project) { return {{"memory_id", id}, {"project_id", project}}; }
    int64_t shares() { return count("SELECT COUNT(*) FROM memory_shares"); }
    int64_t web = 0, secret = 0;
};

TEST_F(ShareTest, ShareIdeasAnswersTheNewPairsIdeasThenTargets) {
    idea({.id = "m00000001", .scope = "project", .project_id = app_project});
    idea({.id = "m00000002", .scope = "topic", .topic = "t", .project_id = api, .status = "pinned"});
    // Two ideas times three targets make six pairs. The pair of each idea with its own project
    // drops out (m00000001 with app, m00000002 with api), which leaves four. The idea is the outer
    // loop, and the targets keep the order of the call: web comes before api.
    Json r = call_ok("share_ideas", {{"ids", {"m00000001", "m00000002"}}, {"targets", {web, api, app_project}}});
    // Comparing the dumps fixes the order of the keys inside a pair as well as the order of the
    // pairs.
    EXPECT_EQ(r.dump(), Json::array({share("m00000001", web), share("m00000001", api), share("m00000002", web),
                                     share("m00000002", app_project)})
                            .dump());
    // The event carries the project shared into, not the one the idea belongs to, and has no
    // detail.
    EXPECT_EQ(events().front(), (EventRow{"shared", "m00000001", web, std::nullopt}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'shared'"), 4);

    // Into its own project, or a share that already exists: nothing new.
    EXPECT_EQ(call_ok("share_ideas", {{"ids", {"m00000001"}}, {"targets", {app_project, web}}}), Json::array());
    // This counts events of every kind, so it also shows that the skipped pairs were not logged
    // under another name.
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 4);
}

// The cases about an idea's state put the shareable m00000001 first and the refused idea second. A
// command that stored pairs while still checking would leave a share of m00000001 behind, and the
// count after the loop would show it.
TEST_F(ShareTest, OneRefusedIdeaStoresNoShareAtAll) {
    idea({.id = "m00000001", .scope = "project", .project_id = app_project});
    idea({.id = "m00000002", .scope = "project", .project_id = app_project, .status = "new"});
    idea({.id = "m00000003", .scope = "project", .project_id = app_project, .status = "archived"});
    idea({.id = "m00000004", .scope = "global"});
    idea({.id = "m00000005", .scope = "project", .project_id = secret});
    struct Case {
        Json args;
        std::string want;
    };
    // Refusals by rule are matched by their whole sentence. For a missing or ill-typed argument
    // just its name is expected in the text: a string or a fraction among the targets, no targets
    // at all, or ids given as a bare string.
    const Case cases[] = {
        {{{"ids", {"m00000001", "m00000002"}}, {"targets", {api}}}, "accept the idea before sharing it"},
        {{{"ids", {"m00000001", "m00000003"}}, {"targets", {api}}}, "a discarded idea cannot be shared"},
        {{{"ids", {"m00000001", "m00000004"}}, {"targets", {api}}},
         "this idea is global: it already reaches every project"},
        {{{"ids", {"m00000001", "m00000005"}}, {"targets", {api}}},
         "an idea of a private project cannot be shared: make the project shared first"},
        {{{"ids", {"m00000001", "mffffffff"}}, {"targets", {api}}}, "memory mffffffff not found"},
        // Targets are checked before any idea.
        {{{"ids", {"mffffffff"}}, {"targets", {api, 999}}}, "project 999 not found"},
        // No target still checks every idea.
        {{{"ids", {"m00000001", "m00000002"}}, {"targets", Json::array()}}, "accept the idea before sharing it"},
        {{{"ids", {"m00000001"}}, {"targets", {"2"}}}, "targets"},
        {{{"ids", {"m00000001"}}, {"targets", {2.5}}}, "targets"},
        {{{"ids", {"m00000001"}}}, "targets"},
        {{{"ids", "m00000001"}, {"targets", {api}}}, "ids"},
    };
    // The cases share one store with no cleanup between them, so the checks after the loop cover
    // them all at once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_THAT(call_err("share_ideas", c.args), HasSubstr(c.want));
    }
    EXPECT_EQ(shares(), 0);
    EXPECT_TRUE(events().empty());
    // With an accepted idea, an empty target list is a success that answers no pairs. The table
    // above has the same empty list refused because one idea is still new.
    EXPECT_EQ(call_ok("share_ideas", {{"ids", {"m00000001"}}, {"targets", Json::array()}}), Json::array());
    // A private or removed project is a valid target.
    ASSERT_TRUE(hide_project(db, web).ok());
    EXPECT_EQ(call_ok("share_ideas", {{"ids", {"m00000001"}}, {"targets", {secret, web}}}).size(), 2u);
}

// Unlike share_ideas, which refuses the whole call, share_chat passes over ideas that are new,
// archived or global. Of the five ideas of s1 two remain.
TEST_F(ShareTest, ShareChatSharesItsAcceptedNonGlobalIdeasPinnedFirst) {
    chat("s1", app_project);
    idea({.id = "m00000001", .scope = "project", .project_id = app_project, .origin_session = "s1",
          .created_at = "2025-01-01T00:00:01Z"});
    // Created one second after m00000001 and with the higher id, so sorting by time or id would
    // put it second. It can lead the answer just because it is pinned.
    idea({.id = "m00000002", .scope = "project", .project_id = app_project, .status = "pinned",
          .origin_session = "s1", .created_at = "2025-01-01T00:00:02Z"});
    idea({.id = "m00000003", .scope = "project", .project_id = app_project, .status = "new", .origin_session = "s1"});
    idea({.id = "m00000004", .scope = "global", .origin_session = "s1"});
    idea({.id = "m00000005", .scope = "project", .project_id = app_project, .status = "archived",
          .origin_session = "s1"});
    Json r = call_ok("share_chat", {{"id", "s1"}, {"targets", {api}}});
    EXPECT_EQ(r, Json::array({share("m00000002", api), share("m00000001", api)}));
}

// Each chat fails for its own reason: s1 holds a new and a global idea and so nothing to share, s2
// has an accepted idea of a private project, and s3 has an accepted idea but is removed below.
TEST_F(ShareTest, ShareChatRefusals) {
    chat("s1", app_project);
    chat("s2", secret);
    chat("s3", app_project);
    idea({.id = "m00000001", .scope = "project", .project_id = app_project, .status = "new", .origin_session = "s1"});
    idea({.id = "m00000002", .scope = "global", .origin_session = "s1"});
    idea({.id = "m00000003", .scope = "project", .project_id = secret, .origin_session = "s2"});
    idea({.id = "m00000004", .scope = "project", .project_id = app_project, .origin_session = "s3"});
    // Removing a chat sets its ideas aside, so the accepted idea of s3 no longer counts.
    ASSERT_TRUE(hide_chat(db, "s3").ok());
    struct Case {
        Json args;
        std::string want;
    };
    // An unknown chat gets the same text as one without accepted ideas; there is no separate
    // not-found error. The private project of s2 is a real refusal, not a skipped idea.
    const Case cases[] = {
        {{{"id", "s1"}, {"targets", {api}}}, "this chat has no accepted ideas to share"},
        {{{"id", "no-such-chat"}, {"targets", {api}}}, "this chat has no accepted ideas to share"},
        {{{"id", "s3"}, {"targets", {api}}}, "this chat has no accepted ideas to share"},
        {{{"id", "s2"}, {"targets", {api}}}, "an idea of a private project cannot be shared: make the project shared first"},
        {{{"id", 1}, {"targets", {api}}}, "id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_THAT(call_err("share_chat", c.args), HasSubstr(c.want));
    }
    EXPECT_EQ(shares(), 0);
}

TEST_F(ShareTest, UnshareRemovesEachExistingPairOnce) {
    idea({.id = "m00000001", .scope = "project", .project_id = app_project});
    call_ok("share_ideas", {{"ids", {"m00000001"}}, {"targets", {api, web}}});
    // Sharing has logged events already, so the checks below count from this size.
    auto before = events().size();

    // Four items remove two shares. The first deletes the api pair, its duplicate finds nothing
    // left, and 999 was never a target. The last deletes the web pair although its keys are
    // reversed and it has one key too many.
    Json r = call_ok("unshare", {{"shares", {share("m00000001", api), share("m00000001", api), share("m00000001", 999),
                                            {{"project_id", web}, {"memory_id", "m00000001"}, {"extra", 1}}}}});
    // The answer is null whatever was removed, so the caller cannot learn the number of deleted
    // pairs from it.
    EXPECT_TRUE(r.is_null());
    EXPECT_EQ(shares(), 0);
    auto after = events();
    // This must be an ASSERT, since the next lines index two elements past the old size.
    ASSERT_EQ(after.size(), before + 2);
    // Events follow the order of the list: api, then web.
    EXPECT_EQ(after[before], (EventRow{"unshared", "m00000001", api, std::nullopt}));
    EXPECT_EQ(after[before + 1], (EventRow{"unshared", "m00000001", web, std::nullopt}));

    // Never shared: nothing, no event. Shared again: the pair comes back with its event.
    EXPECT_TRUE(call_ok("unshare", {{"shares", {share("m00000001", api)}}}).is_null());
    EXPECT_EQ(events().size(), before + 2);
    EXPECT_EQ(call_ok("share_ideas", {{"ids", {"m00000001"}}, {"targets", {api}}}),
              Json::array({share("m00000001", api)}));
    EXPECT_EQ(events().back(), (EventRow{"shared", "m00000001", api, std::nullopt}));
}

// The list is read whole before anything is deleted: a bad item anywhere leaves
// every share in place.
TEST_F(ShareTest, UnshareRefusesABadItemBeforeDeletingAny) {
    idea({.id = "m00000001", .scope = "project", .project_id = app_project});
    call_ok("share_ideas", {{"ids", {"m00000001"}}, {"targets", {api}}});
    // The valid pair stands first in each list below, so a command that deleted as it read would
    // already have removed it when it reached the bad item.
    const Json good = share("m00000001", api);
    // A project id must be a JSON integer that fits in 64 signed bits. So 2.0 is refused although
    // it is whole, and 18446744073709551615 is refused because it is above 9223372036854775807 and
    // would turn into -1 if merely cast.
    const Json bad_items[] = {
        Json{{"memory_id", "m00000001"}},
        Json{{"project_id", api}},
        Json{{"memory_id", "m00000001"}, {"project_id", "2"}},
        Json{{"memory_id", "m00000001"}, {"project_id", 2.0}},
        Json{{"memory_id", "m00000001"}, {"project_id", nullptr}},
        Json{{"memory_id", 1}, {"project_id", api}},
        Json{{"memory_id", "m00000001"}, {"project_id", 18446744073709551615ull}},
        Json("m00000001"),
        Json::array({"m00000001", api}),
    };
    for (const auto& bad : bad_items) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THAT(call_err("unshare", {{"shares", {good, bad}}}), HasSubstr("shares"));
    }
    // A single pair without the surrounding list is refused too, even though the pair itself is
    // valid.
    EXPECT_THAT(call_err("unshare", {{"shares", good}}), HasSubstr("shares"));
    EXPECT_THAT(call_err("unshare", Json::object()), HasSubstr("shares"));
    EXPECT_EQ(shares(), 1);
    // An empty list means remove nothing, not remove all: the one share is still there afterwards.
    EXPECT_TRUE(call_ok("unshare", {{"shares", Json::array()}}).is_null());
    EXPECT_EQ(shares(), 1);
}

}  // namespace
}  // namespace noverra::test
