/*
 * Links projects in a database and checks the groups computed from those links, all through direct
 * calls and plain string comparisons. A test seeds project rows with raw SQL, joins them through
 * connect_projects, may plant earlier project_groups rows, then recomputes and compares the
 * result, the table and the event log. The project_groups table is both input and output: a
 * recompute reads the old rows to carry numbers and names over, then replaces them. Planted rows
 * must therefore be in place before groups() runs.
 */
#include "noverra/groups.hpp"

#include "support/fixture.hpp"
#include "support/numbered.hpp"

namespace noverra::test {
namespace {

// The void helpers use ASSERT_TRUE, which leaves only the helper when it fails. The test body runs
// on after a failed seed, so the first reported failure is the one to look at.
class GroupsTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
    }
    // Root and name derive from the id: project(4) gets "/work/p4" and "p4". That keeps them
    // distinct for distinct ids.
    void project(int64_t id, bool is_private = false) {
        ASSERT_TRUE(db.execute("INSERT INTO projects (id, root, name, private, created_at) VALUES (?1, ?2, ?3, ?4, 't')",
                               id, numbered("/work/p", id), numbered("p", id), is_private)
                        .ok());
    }
    void projects(std::initializer_list<int64_t> ids) {
        for (int64_t id : ids) project(id);
    }
    // Sets only the mark on the project. Its rows in project_links stay, which is why restore()
    // alone can bring a group back.
    void hide(int64_t id) { ASSERT_TRUE(db.execute("UPDATE projects SET hidden_at = 't' WHERE id = ?1", id).ok()); }
    void restore(int64_t id) { ASSERT_TRUE(db.execute("UPDATE projects SET hidden_at = NULL WHERE id = ?1", id).ok()); }
    void link(int64_t a, int64_t b) { ASSERT_TRUE(connect_projects(db, a, b).ok()); }
    // Writes the id list as given, without the checks or sorting of a recompute, so a test can
    // plant malformed lists and anchors that are no member.
    void store_group(int64_t anchor, int64_t number, std::optional<std::string> name, const std::string& ids) {
        ASSERT_TRUE(db.execute("INSERT INTO project_groups (anchor, number, name, projects) VALUES (?1, ?2, ?3, ?4)",
                               anchor, number, name, ids)
                        .ok());
    }
    // A failed recompute is recorded as a test failure and gives an empty list, so a test that
    // expects no groups cannot pass by way of an error.
    std::vector<ProjectGroup> groups() {
        auto r = recompute_groups(db);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_form());
        return r.ok() ? *r : std::vector<ProjectGroup>{};
    }
    // The stored table as "anchor:number:name:projects" rows.
    std::vector<std::string> table() {
        std::vector<std::string> out;
        auto st = db.prepare("SELECT anchor, number, COALESCE(name, '-'), projects FROM project_groups ORDER BY anchor");
        while (*st->step())
            out.push_back(std::to_string(*st->get_int(0)) + ":" + std::to_string(*st->get_int(1)) + ":" +
                          *st->get_text(2) + ":" + *st->get_text(3));
        return out;
    }
    std::vector<std::string> events() {
        std::vector<std::string> out;
        // The fourth column is 1 when both memory_id and session_id are NULL. Otherwise " +ids" is
        // appended, so an expected string without that suffix also checks that link events carry
        // neither id.
        auto st = db.prepare("SELECT kind, project_id, detail, memory_id IS NULL AND session_id IS NULL FROM events ORDER BY id");
        while (*st->step())
            out.push_back(*st->get_text(0) + " " + std::to_string(*st->get_int(1)) + " " + *st->get_text(2) +
                          (*st->get_int(3) ? "" : " +ids"));
        return out;
    }
    std::vector<std::string> links() {
        std::vector<std::string> out;
        auto all = read_project_links(db);
        EXPECT_TRUE(all.ok());
        for (auto [a, b] : *all) out.push_back(std::to_string(a) + "-" + std::to_string(b));
        return out;
    }
    Database db;
};

using Strings = std::vector<std::string>;

// Gives text such as "#1 - @5 [5,9,12];": number, name or "-", anchor, members. Groups and members
// stay in the order returned, so comparing the text checks the order too.
std::string describe(const std::vector<ProjectGroup>& gs) {
    std::string out;
    for (const auto& g : gs) {
        out += numbered("#", g.number);
        out += ' ';
        out += g.name ? *g.name : "-";
        out += numbered(" @", g.anchor);
        out += " [";
        for (size_t i = 0; i < g.projects.size(); ++i) out += numbered(i ? "," : "", g.projects[i]);
        out += "];";
    }
    return out;
}

TEST_F(GroupsTest, ConnectStoresOrderedPairAndLogsCallerOrder) {
    projects({4, 9});
    ASSERT_TRUE(connect_projects(db, 9, 4).ok());
    // The pair is stored smaller id first, so 9,4 and 4,9 name the same row. The event is filed
    // under the first argument, 9, while its detail lists the sorted pair.
    EXPECT_EQ(links(), Strings{"4-9"});
    EXPECT_EQ(events(), Strings{"linked 9 4,9"});
    auto created = db.query_text("SELECT created_at FROM project_links");
    // 20 characters is the length of a time such as 2025-01-01T00:00:00Z.
    EXPECT_EQ(created->value().size(), 20u);

    // Linking again keeps the row and its time, and logs again.
    ASSERT_TRUE(db.execute("UPDATE project_links SET created_at = 'old'").ok());
    ASSERT_TRUE(connect_projects(db, 4, 9).ok());
    EXPECT_EQ(links(), Strings{"4-9"});
    EXPECT_EQ(*db.query_text("SELECT created_at FROM project_links"), std::optional<std::string>("old"));
    EXPECT_EQ(events(), (Strings{"linked 9 4,9", "linked 4 4,9"}));
}

// The table fixes the order of the checks: equal ids first, then whether a exists and is shared,
// then the same for b. So 6,12 reports the private 6 although 12 is missing.
TEST_F(GroupsTest, ConnectRefusals) {
    projects({4, 5});
    project(6, true);
    struct Case {
        int64_t a, b;
        std::string error;
    };
    const Case cases[] = {
        {7, 7, "a project cannot be connected to itself"},  // even though 7 does not exist
        {4, 4, "a project cannot be connected to itself"},
        {4, 12, "project 12 not found"},
        {12, 13, "project 12 not found"},  // a is reported before b
        {6, 12, "a private project cannot be connected: make it shared first"},
        {12, 6, "project 12 not found"},
        {4, 6, "a private project cannot be connected: make it shared first"},
    };
    for (const auto& c : cases) {
        auto st = connect_projects(db, c.a, c.b);
        ASSERT_FALSE(st.ok()) << c.a << "," << c.b;
        EXPECT_EQ(st.error().full_form(), c.error) << c.a << "," << c.b;
    }
    // A refusal must leave neither a link nor an event behind.
    EXPECT_TRUE(links().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(GroupsTest, DisconnectRemovesRowAndLogsOnlyWhenOneWent) {
    projects({4, 9});
    link(4, 9);
    // link() has logged its own "linked" event, which would otherwise show up in the comparison
    // below.
    ASSERT_TRUE(db.exec("DELETE FROM events").ok());
    ASSERT_TRUE(disconnect_projects(db, 9, 4).ok());
    EXPECT_TRUE(links().empty());
    EXPECT_EQ(events(), Strings{"unlinked 9 4,9"});
    // Not linked, unknown, or the same project twice: nothing happens, no event.
    ASSERT_TRUE(disconnect_projects(db, 9, 4).ok());
    ASSERT_TRUE(disconnect_projects(db, 30, 31).ok());
    ASSERT_TRUE(disconnect_projects(db, 4, 4).ok());
    EXPECT_EQ(events(), Strings{"unlinked 9 4,9"});
}

TEST_F(GroupsTest, PrivateFlag) {
    project(1);
    project(2, true);
    EXPECT_FALSE(*is_project_private(db, 1));
    EXPECT_TRUE(*is_project_private(db, 2));
    // An unknown id is an error and not false, so a caller can tell it from a shared project.
    auto missing = is_project_private(db, -3);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full_form(), "project -3 not found");
}

TEST_F(GroupsTest, NoLinksOrOnlyRemovedOnesEmptyTheTable) {
    projects({1, 2, 3});
    // A stale row with no link behind it: the recompute has to clear the table even when it has no
    // group to write.
    store_group(1, 1, "Old", "1,2");
    EXPECT_TRUE(groups().empty());
    EXPECT_TRUE(table().empty());

    link(1, 2);
    // The link 1-2 still exists, but with 2 removed only project 1 is left, and a single project
    // forms no group.
    hide(2);
    store_group(1, 1, "Old", "1,2");
    EXPECT_TRUE(groups().empty());
    EXPECT_TRUE(table().empty());
}

TEST_F(GroupsTest, ChainFormsOneGroupAnchoredAtSmallest) {
    projects({5, 9, 12});
    // 5 and 12 share no direct link and meet only through 9. The smallest id is linked last, so
    // the anchor cannot simply be the first project seen.
    link(9, 12);
    link(5, 9);
    auto gs = groups();
    EXPECT_EQ(describe(gs), "#1 - @5 [5,9,12];");
    EXPECT_EQ(table(), Strings{"5:1:-:5,9,12"});
}

TEST_F(GroupsTest, LongChainIsOneGroup) {
    // One transaction spares a commit for each of the thousands of writes. It also means
    // connect_projects has to work inside a transaction its caller opened.
    ASSERT_TRUE(db.exec("BEGIN").ok());
    for (int64_t id = 1; id <= 3000; ++id) project(id);
    // Linking from the top down brings in project 1 last. The chain is 2999 links deep, which a
    // walk over it must cope with.
    for (int64_t id = 2999; id >= 1; --id) link(id, id + 1);
    ASSERT_TRUE(db.exec("COMMIT").ok());
    auto gs = groups();
    ASSERT_EQ(gs.size(), 1u);
    EXPECT_EQ(gs[0].anchor, 1);
    EXPECT_EQ(gs[0].projects.size(), 3000u);
}

TEST_F(GroupsTest, RemovedProjectDissolvesGroupAndRestoreStartsAfresh) {
    projects({1, 2, 3, 4});
    link(1, 2);
    link(3, 4);
    ASSERT_EQ(describe(groups()), "#1 - @1 [1,2];#2 - @3 [3,4];");
    ASSERT_TRUE(db.execute("UPDATE project_groups SET name = 'Pair' WHERE anchor = 1").ok());
    hide(2);
    // Group 2 keeps its number and does not move up to the freed 1. The row named "Pair" is gone
    // from the table, so after the restore the group returns with the free number 1 but without
    // its name.
    EXPECT_EQ(describe(groups()), "#2 - @3 [3,4];");
    restore(2);
    EXPECT_EQ(describe(groups()), "#1 - @1 [1,2];#2 - @3 [3,4];");
}

TEST_F(GroupsTest, PrivateProjectStaysInItsGroup) {
    projects({1, 2});
    link(1, 2);
    // connect_projects refuses private projects, but turning private later does not cut a link
    // that exists.
    ASSERT_TRUE(db.execute("UPDATE projects SET private = 1 WHERE id = 2").ok());
    EXPECT_EQ(describe(groups()), "#1 - @1 [1,2];");
}

// Old and new groups are matched by how many projects they share. In the first case [1,2,3] shares
// three with the stored group and [4,5] two, so the first keeps "#1 Web" and the second takes the
// lowest free number, 2.
TEST_F(GroupsTest, NumbersAndNamesFollowTheLargestPart) {
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> links;
        // Anchor, number, name and id list, in the order store_group takes them.
        std::vector<std::tuple<int64_t, int64_t, std::optional<std::string>, std::string>> stored;
        std::string want;
    };
    // In the case with four groups, 1 and 3 are taken, so the new groups at anchors 1 and 5 get 2
    // and 4 in anchor order. The result is listed by number, not by anchor.
    const Case cases[] = {
        {"split keeps number and name with the larger part",
         {{1, 2}, {2, 3}, {4, 5}},
         {{1, 1, "Web", "1,2,3,4,5"}},
         "#1 Web @1 [1,2,3];#2 - @4 [4,5];"},
        {"even split: smaller anchor keeps it",
         {{1, 2}, {3, 4}},
         {{1, 1, "Web", "1,2,3,4"}},
         "#1 Web @1 [1,2];#2 - @3 [3,4];"},
        {"merge: the group sharing most projects wins",
         {{1, 2}, {3, 4}, {4, 5}, {2, 3}},
         {{1, 1, "A", "1,2"}, {3, 2, "B", "3,4,5"}},
         "#2 B @1 [1,2,3,4,5];"},
        {"merge of equal overlaps: the named one wins",
         {{1, 2}, {3, 4}, {2, 3}},
         {{1, 1, std::nullopt, "1,2"}, {3, 2, "N", "3,4"}},
         "#2 N @1 [1,2,3,4];"},
        {"merge of two named equal overlaps: the smaller number wins",
         {{1, 2}, {3, 4}, {2, 3}},
         {{1, 5, "Five", "1,2"}, {3, 2, "Two", "3,4"}},
         "#2 Two @1 [1,2,3,4];"},
        {"surviving numbers 1 and 3; new groups take 2 and 4",
         {{1, 2}, {3, 4}, {5, 6}, {7, 8}},
         {{3, 1, "One", "3,4"}, {7, 3, "Three", "7,8"}},
         "#1 One @3 [3,4];#2 - @1 [1,2];#3 Three @7 [7,8];#4 - @5 [5,6];"},
        {"anchor follows the smallest member",
         {{2, 3}},
         {{1, 4, "Kept", "1,2,3"}},
         "#4 Kept @2 [2,3];"},
        {"lenient stored ids: 1, empty, x, +2, and space-3",
         {{1, 2}, {3, 4}},
         {{1, 7, "Lenient", "1,,x,+2, 3"}},
         "#1 - @3 [3,4];#7 Lenient @1 [1,2];"},
        {"a stored group nobody overlaps frees its number",
         {{3, 4}},
         {{1, 1, "Gone", "1,2"}},
         "#1 - @3 [3,4];"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one database, so leftovers of the previous one would count as stored
        // groups.
        ASSERT_TRUE(db.exec("DELETE FROM project_links; DELETE FROM project_groups; DELETE FROM projects").ok());
        for (int64_t id = 1; id <= 8; ++id) project(id);
        for (auto [a, b] : c.links) link(a, b);
        for (const auto& [anchor, number, name, ids] : c.stored) store_group(anchor, number, name, ids);
        EXPECT_EQ(describe(groups()), c.want);
        // A second call with nothing changed gives the same groups.
        EXPECT_EQ(describe(groups()), c.want);
    }
}

TEST_F(GroupsTest, StoredIdsOutsideTheRangeCountForNothing) {
    projects({1, 2});
    link(1, 2);
    // The first two values lie one beyond either end of a signed 64-bit integer, and a lone sign
    // has no digits. This row overlaps nothing, so its number and name are dropped.
    store_group(100, 3, "Big", "9223372036854775808,-9223372036854775809,-,+");
    // The smallest 64-bit value is itself in range, and the 1 before it gives the overlap that
    // keeps "#4 Edge".
    store_group(200, 4, "Edge", "1,-9223372036854775808");
    EXPECT_EQ(describe(groups()), "#4 Edge @1 [1,2];");
}

TEST_F(GroupsTest, TableIsRewrittenWithTheGroups) {
    projects({3, 5, 12});
    link(12, 3);
    link(5, 12);
    // Anchor 99 is no member of anything here. Only the listed 5 ties this row to the new group,
    // whose anchor becomes 3.
    store_group(99, 2, "Kept", "5");
    EXPECT_EQ(describe(groups()), "#2 Kept @3 [3,5,12];");
    EXPECT_EQ(table(), Strings{"3:2:Kept:3,5,12"});
}

TEST_F(GroupsTest, FailedWriteKeepsTheEarlierRows) {
    projects({1, 2});
    link(1, 2);
    store_group(1, 1, "Before", "1,2");
    // The trigger lets the old rows be deleted but refuses the new ones, so the earlier row
    // survives only if both steps share a transaction that is rolled back.
    ASSERT_TRUE(db.exec("CREATE TRIGGER no_groups BEFORE INSERT ON project_groups BEGIN SELECT RAISE(ABORT, 'refused'); END").ok());
    auto r = recompute_groups(db);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full_form().find("refused"), std::string::npos);
    // A transaction left open would make a later BEGIN on this connection fail.
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(table(), Strings{"1:1:Before:1,2"});
}

TEST_F(GroupsTest, JsonForm) {
    ProjectGroup named{3, {3, 5, 12}, 2, "Web"};
    // The text comparison pins the key order, which is not alphabetical, and the next one shows
    // that a missing name is written as null instead of being left out.
    EXPECT_EQ(to_json(named).dump(), R"({"anchor":3,"projects":[3,5,12],"number":2,"name":"Web"})");
    ProjectGroup unnamed{1, {1, 2}, 1, std::nullopt};
    EXPECT_EQ(to_json(unnamed).dump(), R"({"anchor":1,"projects":[1,2],"number":1,"name":null})");
}

}  // namespace
}  // namespace noverra::test
