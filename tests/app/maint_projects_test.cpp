// Project names, topics, privacy and dismissed suggestions; links and groups.
#include <string>
#include <vector>

#include "app/support/app_fixture.hpp"

namespace noverra::test {
namespace {

// The helpers write projects and links by plain SQL with ids chosen by the test. That logs
// nothing, so events read back come from the commands under test.
class ProjectCommandsTest : public AppFixture {
protected:
    // The root and the name follow from the id: project 7 is p7 at /work/p7.
    void project(int64_t id, bool is_private = false) {
        ASSERT_TRUE(db.execute("INSERT INTO projects (id, root, name, private, created_at) VALUES (?1, ?2, ?3, ?4, 't')",
                               id, std::string("/work/p").append(std::to_string(id)), std::string("p").append(std::to_string(id)), is_private)
                        .ok());
    }
    // Pass the smaller id first. The row is stored as given, while link_projects orders the pair
    // itself, and the commands look for the ordered one. Privacy is not checked here either.
    void link(int64_t a, int64_t b) {
        ASSERT_TRUE(db.execute("INSERT INTO project_links (a, b, created_at) VALUES (?1, ?2, 't')", a, b).ok());
    }
    // Sorted by pair, so a comparison does not depend on the order in which links were made.
    Json links() {
        Json out = Json::array();
        auto st = db.prepare("SELECT a, b FROM project_links ORDER BY a, b").value();
        while (st.step().value()) out.push_back(Json::array({st.get_int(0).value(), st.get_int(1).value()}));
        return out;
    }
    // "kind project detail" of every event, in order.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        // A NULL project or detail is read as empty text, and the line then has nothing in that
        // place. An event of project 1 without a detail reads as its kind, a space, 1 and a
        // trailing space.
        auto st = db.prepare("SELECT kind, COALESCE(project_id, ''), COALESCE(detail, '') FROM events ORDER BY id").value();
        while (st.step().value()) {
            std::string line = st.get_text(0).value();
            auto project_id = st.get_opt_int(1);
            line += " ";
            if (project_id.ok() && *project_id) line += std::to_string(**project_id);
            line.append(" ").append(st.get_text(2).value());
            out.push_back(line);
        }
        return out;
    }
    int64_t count(const std::string& sql) { return *db.query_int(sql).value(); }
};

// ---------------------------------------------------------------------------
// Projects

TEST_F(ProjectCommandsTest, RenameTrimsTheNameAndRefusesOneOfOnlySpace) {
    project(1);
    // Trimming covers Unicode spaces such as the em space as well as tabs and newlines, and leaves
    // the space inside the name alone. The raw text also fixes the order of the keys in the
    // answer.
    EXPECT_EQ(call_ok("rename_project", {{"id", 1}, {"name", " \n\u2003My app \t\n"}}).dump(),
              R"({"id":1,"root":"/work/p1","name":"My app","private":false,"topics":[]})");
    EXPECT_EQ(call_err("rename_project", {{"id", 1}, {"name", " \u00a0\n "}}), "name is required");
    // The refused name has not replaced the one saved before it.
    EXPECT_EQ(*db.query_text("SELECT name FROM projects WHERE id = 1").value(), "My app");
    EXPECT_EQ(call_err("rename_project", {{"id", 9}, {"name", "x"}}), "Query returned no rows");
    EXPECT_TRUE(events().empty()) << "names write no event";
}

// Topics are trimmed and lowercased, beyond ASCII too, and blank ones are dropped. Each inner
// space becomes a hyphen without merging, so two spaces give two hyphens. Rust and rust fall
// together after that, which is why duplicates have to be removed last.
TEST_F(ProjectCommandsTest, TopicsAreNormalizedDeduplicatedAndSorted) {
    project(1);
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> stored;
    };
    const std::vector<Case> cases = {
        {{"  Rust ", "two  words", "", "rust"}, {"rust", "two--words"}},
        {{"!!!", "...", "Zeta", "\u00c9T\u00c9"}, {"!!!", "...", "zeta", "\u00e9t\u00e9"}},
        {{}, {}},
        {{" ", "\t"}, {}},
    };
    for (const auto& c : cases) {
        Json answer = call_ok("set_project_topics", {{"id", 1}, {"topics", c.given}});
        EXPECT_EQ(answer["topics"], Json(c.stored)) << Json(c.given).dump();
        // All cases use project 1, and each call replaces its whole set. The table therefore holds
        // 2, 4, 0 and 0 rows in turn; rows left from an earlier case would raise the count.
        EXPECT_EQ(count("SELECT COUNT(*) FROM project_topics"), static_cast<int64_t>(c.stored.size()));
    }
    EXPECT_TRUE(events().empty());
}

// Nothing looks the project up beforehand. With a topic, the foreign key rejects the insert; with
// an empty list there is nothing to insert, and the failure comes from reading the project back
// for the answer.
TEST_F(ProjectCommandsTest, TopicsOfAnUnknownProjectFailAtTheFirstInsertOrAtTheRead) {
    EXPECT_NE(call_err("set_project_topics", {{"id", 9}, {"topics", {"a"}}}).find("FOREIGN KEY"), std::string::npos);
    EXPECT_EQ(call_err("set_project_topics", {{"id", 9}, {"topics", Json::array()}}), "Query returned no rows");
}

TEST_F(ProjectCommandsTest, PrivacyLogsAnEventOnEveryChangeOfAProjectThatExists) {
    project(1);
    EXPECT_EQ(call_ok("set_project_private", {{"id", 1}, {"private", true}})["private"], true);
    // Setting the value it already has is not skipped: this call logs a second made_private event.
    EXPECT_EQ(call_ok("set_project_private", {{"id", 1}, {"private", true}})["private"], true);
    EXPECT_EQ(call_ok("set_project_private", {{"id", 1}, {"private", false}})["private"], false);
    EXPECT_EQ(events(), (std::vector<std::string>{"made_private 1 ", "made_private 1 ", "made_shared 1 "}));
    // A failed call leaves no event behind for a project that does not exist.
    EXPECT_EQ(call_err("set_project_private", {{"id", 9}, {"private", true}}), "Query returned no rows");
    EXPECT_EQ(events().size(), 3u);
}

// The link is made while both projects are shared. Privacy is a condition for making a link, not
// for keeping one.
TEST_F(ProjectCommandsTest, PrivacyKeepsLinksAndGroupButBlocksNewLinks) {
    project(1);
    project(2);
    project(3);
    link(1, 2);
    ASSERT_TRUE(call("set_project_private", {{"id", 1}, {"private", true}}).ok);
    EXPECT_EQ(links(), Json::parse("[[1,2]]"));
    // A private project still counts as a member, so its group can be named through it.
    EXPECT_EQ(call_ok("rename_group", {{"project", 1}, {"name", "core"}})["projects"], Json::parse("[1,2]"));
    EXPECT_EQ(call_err("link_projects", {{"a", 1}, {"b", 3}}),
              "a private project cannot be connected: make it shared first");
    // The same pair is accepted once the project is shared again, so privacy was the sole reason
    // for the refusal.
    ASSERT_TRUE(call("set_project_private", {{"id", 1}, {"private", false}}).ok);
    EXPECT_TRUE(call("link_projects", {{"a", 1}, {"b", 3}}).ok);
}

TEST_F(ProjectCommandsTest, DismissingAgainKeepsOneRowWithTheNewTime) {
    ASSERT_TRUE(db.exec("INSERT INTO dismissed_suggestions (key, dismissed_at) VALUES ('m1,m2', '2020-01-01T00:00:00Z')").ok());
    EXPECT_EQ(call_ok("dismiss_suggestion", {{"key", "m1,m2"}}), Json(nullptr));
    // The key is taken as it is: it is neither trimmed nor checked for its form, and the query
    // below finds it with its spaces.
    EXPECT_EQ(call_ok("dismiss_suggestion", {{"key", " not checked "}}), Json(nullptr));
    // Two keys, two rows: dismissing m1,m2 again changed the time of its row and added none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM dismissed_suggestions"), 2);
    EXPECT_NE(*db.query_text("SELECT dismissed_at FROM dismissed_suggestions WHERE key = 'm1,m2'").value(),
              "2020-01-01T00:00:00Z");
    EXPECT_EQ(count("SELECT COUNT(*) FROM dismissed_suggestions WHERE key = ' not checked '"), 1);
    EXPECT_TRUE(events().empty());
}

// ---------------------------------------------------------------------------
// Links

TEST_F(ProjectCommandsTest, LinkStoresThePairSmallerFirstAndLogsEveryCall) {
    project(4);
    project(9);
    EXPECT_EQ(call_ok("link_projects", {{"a", 9}, {"b", 4}}), Json(nullptr));
    // This marks the row. If the second call replaced it or set its time again, the mark would be
    // gone.
    ASSERT_TRUE(db.exec("UPDATE project_links SET created_at = 'first'").ok());
    EXPECT_EQ(call_ok("link_projects", {{"a", 9}, {"b", 4}}), Json(nullptr));
    EXPECT_EQ(links(), Json::parse("[[4,9]]"));
    EXPECT_EQ(*db.query_text("SELECT created_at FROM project_links").value(), "first");
    // The project of the event is the first argument as given, 9, while the detail holds the
    // ordered pair. The repeated call is logged although it stored nothing new.
    EXPECT_EQ(events(), (std::vector<std::string>{"linked 9 4,9", "linked 9 4,9"}));
}

// The two projects are first compared with each other, so 7 with 7 is refused as a self link
// although 7 does not exist. Then the first is checked completely, for existence and privacy,
// before the second: 2 with 8 reports the private 2, not the missing 8.
TEST_F(ProjectCommandsTest, LinkRefusalsComeInOrderAndWriteNothing) {
    project(1);
    project(2, true);
    struct Case {
        int64_t a, b;
        std::string text;
    };
    const std::vector<Case> cases = {
        {7, 7, "a project cannot be connected to itself"},
        {7, 8, "project 7 not found"},
        {1, 8, "project 8 not found"},
        {2, 8, "a private project cannot be connected: make it shared first"},
        {1, 2, "a private project cannot be connected: make it shared first"},
    };
    for (const auto& c : cases) EXPECT_EQ(call_err("link_projects", {{"a", c.a}, {"b", c.b}}), c.text);
    EXPECT_EQ(links(), Json::array());
    EXPECT_TRUE(events().empty());
}

TEST_F(ProjectCommandsTest, UnlinkingProjectsThatAreNotLinkedLogsNothing) {
    project(1);
    project(2);
    // Without a link this is a quiet success, not an error.
    EXPECT_EQ(call_ok("unlink_projects", {{"a", 2}, {"b", 1}}), Json(nullptr));
    EXPECT_TRUE(events().empty());
    link(1, 2);
    // The arguments are reversed, yet the stored pair 1,2 is found. As with linking, the event
    // belongs to the first argument, 2, and its detail is the ordered pair.
    EXPECT_EQ(call_ok("unlink_projects", {{"a", 2}, {"b", 1}}), Json(nullptr));
    EXPECT_EQ(events(), (std::vector<std::string>{"unlinked 2 1,2"}));
}

// ---------------------------------------------------------------------------
// Leaving a group

TEST_F(ProjectCommandsTest, LeavingAGroupJoinsTheFormerPartnersToTheSmallest) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> links;
        std::vector<int> private_ids;
        const char* answer;
        const char* links_after;
    };
    // In the star, project 5 has the partners 1, 3, 7 and 9. Its four links go, and 1, the
    // smallest partner, is joined to 3, 7 and 9. The link 3-7 does not spare 3 or 7 a link to 1;
    // an existing 1-7 does, and is then not listed as added. A private partner such as 9 gets no
    // new link and is left alone. One partner has nobody to be joined to.
    const std::vector<Case> cases = {
        {"star", {{1, 5}, {3, 5}, {5, 7}, {5, 9}, {3, 7}}, {},
         R"({"removed":[[1,5],[3,5],[5,7],[5,9]],"added":[[1,3],[1,7],[1,9]]})", "[[1,3],[1,7],[1,9],[3,7]]"},
        {"partners already linked", {{1, 5}, {3, 5}, {5, 7}, {5, 9}, {3, 7}, {1, 7}}, {},
         R"({"removed":[[1,5],[3,5],[5,7],[5,9]],"added":[[1,3],[1,9]]})", "[[1,3],[1,7],[1,9],[3,7]]"},
        {"private partner", {{1, 5}, {3, 5}, {5, 7}, {5, 9}, {3, 7}}, {9},
         R"({"removed":[[1,5],[3,5],[5,7],[5,9]],"added":[[1,3],[1,7]]})", "[[1,3],[1,7],[3,7]]"},
        {"chain", {{1, 5}, {5, 9}}, {}, R"({"removed":[[1,5],[5,9]],"added":[[1,9]]})", "[[1,9]]"},
        {"single partner", {{5, 9}}, {}, R"({"removed":[[5,9]],"added":[]})", "[]"},
        {"no links", {{1, 9}}, {}, R"({"removed":[],"added":[]})", "[[1,9]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same ids, and events left from the case before would spoil the
        // counts below.
        ASSERT_TRUE(db.exec("DELETE FROM project_links; DELETE FROM projects; DELETE FROM events").ok());
        // Project 5 is the one that leaves; the others are possible partners, on both sides of it
        // in order.
        for (int id : {1, 3, 5, 7, 9}) project(id);
        for (auto [a, b] : c.links) link(a, b);
        // Made private after linking: an existing link survives, a new one cannot reach it.
        for (int id : c.private_ids) ASSERT_TRUE(db.execute("UPDATE projects SET private = 1 WHERE id = ?1", id).ok());

        Json answer = call_ok("leave_group", {{"id", 5}});
        EXPECT_EQ(answer.dump(), c.answer);
        // The stored links are checked beside the answer, since links between partners, such as
        // 3-7, appear in the store but not in the answer.
        EXPECT_EQ(links().dump(), c.links_after);
        size_t unlinked = 0, linked = 0;
        // With position 0, rfind tests for a prefix. The conditional picks the counter itself, and
        // the addition goes to it. An event of some other kind would count as linked and break the
        // totals.
        for (const auto& e : events()) (e.rfind("unlinked", 0) == 0 ? unlinked : linked) += 1;
        // There is one event for each pair in the answer: the star removes four links and adds
        // three, so it logs seven.
        EXPECT_EQ(unlinked, answer["removed"].size());
        EXPECT_EQ(linked, answer["added"].size());
    }
}

TEST_F(ProjectCommandsTest, LeavingAGroupOfAnUnknownProjectChangesNothing) {
    project(1);
    project(2);
    link(1, 2);
    // An unknown project is treated like one without links: the answer has two empty lists and no
    // error.
    EXPECT_EQ(call_ok("leave_group", {{"id", 77}}).dump(), R"({"removed":[],"added":[]})");
    EXPECT_EQ(links(), Json::parse("[[1,2]]"));
}

// ---------------------------------------------------------------------------
// Naming a group

TEST_F(ProjectCommandsTest, GroupNamesAreTrimmedCutAt60CharactersOrCleared) {
    for (int id : {1, 2, 3}) project(id);
    link(1, 2);
    link(2, 3);
    std::string seventy;
    // Letters of one and two bytes alternate, so 70 characters take 105 bytes.
    for (int i = 0; i < 70; ++i) seventy += i % 2 ? "\u00e9" : "x";
    struct Case {
        int64_t project;
        std::string name;
        Json stored;
    };
    // The limit counts characters, not bytes. The first 60 characters are 30 pairs of 3 bytes, so
    // 90 bytes remain; a cut at 60 bytes would keep just 40 characters. The last name consists of
    // an ideographic space between plain ones, trims to nothing and so clears the name.
    const std::vector<Case> cases = {
        {3, "  Backend \n", "Backend"},
        {1, seventy, seventy.substr(0, 30 * 3)},
        {2, " \u3000 ", nullptr},
    };
    // Each case names the group through a different member, yet the name is stored under the
    // anchor 1, the smallest id.
    for (const auto& c : cases) {
        Json g = call_ok("rename_group", {{"project", c.project}, {"name", c.name}});
        EXPECT_EQ(g["anchor"], 1);
        EXPECT_EQ(g["projects"], Json::parse("[1,2,3]"));
        EXPECT_EQ(g["number"], 1);
        EXPECT_EQ(g["name"], c.stored) << c.name;
        auto st = db.prepare("SELECT name FROM project_groups WHERE anchor = 1").value();
        // The row must exist in the last case too: clearing sets its name to NULL and does not
        // delete it.
        ASSERT_TRUE(st.step().value());
        auto stored = st.get_opt_text(0).value();
        EXPECT_EQ(stored ? Json(*stored) : Json(nullptr), c.stored);
    }
    std::vector<std::string> keys;
    Json g = call_ok("rename_group", {{"project", 2}, {"name", "n"}});
    for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"anchor", "projects", "number", "name"}));
}

TEST_F(ProjectCommandsTest, NamingTheGroupOfAProjectWithoutLinksIsRefused) {
    project(1);
    EXPECT_EQ(call_err("rename_group", {{"project", 1}, {"name", "x"}}),
              "project 1 is not in a group: connect it to another project first");
    // Project 99 does not exist, but it gets the same refusal as one without links, not a
    // not-found error.
    EXPECT_EQ(call_err("rename_group", {{"project", 99}, {"name", "x"}}),
              "project 99 is not in a group: connect it to another project first");
}

// ---------------------------------------------------------------------------
// Bad input

TEST_F(ProjectCommandsTest, IllTypedArgumentsAreRefusedAndNothingIsWritten) {
    project(1);
    project(2);
    struct Case {
        const char* command;
        Json args;
    };
    // Integers must be written as integers: the text 1, the number 2.0 and a value too large for
    // 64 signed bits all fail. A list of topics with one bad item is refused whole.
    const std::vector<Case> cases = {
        {"rename_project", {{"id", 1}}},
        {"rename_project", {{"id", 1}, {"name", 5}}},
        {"rename_project", {{"id", "1"}, {"name", "x"}}},
        {"set_project_topics", {{"id", 1}, {"topics", "rust"}}},
        {"set_project_topics", {{"id", 1}, {"topics", {"rust", 1}}}},
        {"set_project_private", {{"id", 1}, {"private", "true"}}},
        {"set_project_private", {{"id", 1}, {"private", nullptr}}},
        {"dismiss_suggestion", {{"key", Json::array()}}},
        {"link_projects", {{"a", 1}}},
        {"link_projects", {{"a", 1}, {"b", 2.0}}},
        {"unlink_projects", {{"a", -1.5}, {"b", 2}}},
        {"leave_group", {{"id", Json::parse("18446744073709551615")}}},
        {"rename_group", {{"project", 1}, {"name", nullptr}}},
    };
    for (const auto& c : cases) {
        Answer a = call(c.command, c.args);
        // Just the failure is checked, not its text, and EXPECT lets the remaining cases run.
        EXPECT_FALSE(a.ok) << c.command << " " << c.args.dump();
    }
    EXPECT_TRUE(events().empty());
    // This would be 1 if the valid topic rust had been stored before the number after it was
    // refused.
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_topics"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dismissed_suggestions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_links"), 0);
    EXPECT_EQ(*db.query_text("SELECT name FROM projects WHERE id = 1").value(), "p1");
}

}  // namespace
}  // namespace noverra::test
