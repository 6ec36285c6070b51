/*
 * Checks how folders become projects and what can be read about them afterwards: the git root of a
 * folder, the normal form of topics, creation and reuse of project rows, the ordered list, links
 * between projects and the ideas shared into one. Folder tests build real directories and .git
 * files below the fixture's folders. Database tests create rows through ensure_project and then
 * set the columns under test with plain SQL, because times, marks and privacy must have exact
 * values.
 */
#include "support/fixture.hpp"
#include "support/meanwhile.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;

class ProjectsTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
    }
    // Gives the id of the existing row when the folder is already known. Privacy is set by a
    // separate update after the row exists.
    int64_t project(const std::string& folder, bool is_private = false) {
        auto id = ensure_project(db, folder);
        EXPECT_TRUE(id.ok());
        if (is_private) {
            EXPECT_TRUE(db.execute("UPDATE projects SET private = 1 WHERE id = ?1", *id).ok());
        }
        return *id;
    }
    // The smaller id goes into column a, so a pair is stored the same way whichever end is named
    // first: link(5, 2) writes a = 2, b = 5.
    void link(int64_t a, int64_t b) {
        ASSERT_TRUE(db.execute("INSERT INTO project_links (a, b, created_at) VALUES (?1, ?2, 't')",
                               std::min(a, b), std::max(a, b)).ok());
    }
    Database db;
};

TEST_F(ProjectsTest, GitRootCases) {
    fs::path work = root / "work";
    fs::create_directories(work / "repo/.git");
    fs::create_directories(work / "repo/src/deep");
    // In a worktree .git is a file that points into the main repository. The root is the part
    // before "/.git/worktrees", here /work/app, which need not exist on disk.
    write_file(work / "wt/.git", "gitdir: /work/app/.git/worktrees/feature\n");
    fs::create_directories(work / "wt/sub");
    // The same pointer with backslashes and without a line end must give the same root.
    write_file(work / "wtb/.git", "gitdir: \\work\\app\\.git\\worktrees\\feature");
    // A relative pointer is resolved from the folder holding the .git file: rel/feature plus
    // ../main gives rel/main.
    write_file(work / "rel/feature/.git", "gitdir: ../main/.git/worktrees/feature\n");
    // A submodule points into .git/modules, not worktrees, so it is a root of its own and not part
    // of repo.
    write_file(work / "repo/lib/.git", "gitdir: ../.git/modules/lib\n");
    write_file(work / "odd/.git", "not a git file");

    struct Case {
        fs::path start, want;
    };
    // A .git file with other content still marks its folder as a root. A start without any
    // repository above it comes back as it was given, relative or missing ones included.
    const Case cases[] = {
        {work / "repo/src/deep", work / "repo"},
        {work / "repo", work / "repo"},
        {work / "repo/src/deep/", work / "repo"},
        {work / "wt/sub", "/work/app"},
        {work / "wtb", "/work/app"},
        {work / "rel/feature", work / "rel/main"},
        {work / "repo/lib", work / "repo/lib"},
        {work / "odd", work / "odd"},
        {"/nonexistent-noverra/a/b", "/nonexistent-noverra/a/b"},
        {"relative/none", "relative/none"},
    };
    for (const auto& c : cases) EXPECT_EQ(find_git_root(c.start), c.want) << c.start;
}

TEST_F(ProjectsTest, GitRootStopsBelowHome) {
    // A repository in the home folder itself must not swallow every project below it: the search
    // for code/app ends before home and returns the start.
    fs::create_directories(home / ".git");
    fs::create_directories(home / "code/app");
    EXPECT_EQ(find_git_root(home / "code/app"), home / "code/app");
    EXPECT_EQ(find_git_root(home), home);
    // Paths with and without a final slash compare as different, so this also checks that the
    // start is returned unchanged.
    EXPECT_EQ(find_git_root(home.string() + "/"), fs::path(home.string() + "/"));
}

TEST(Topics, NormalForm) {
    // Outer blanks are cut, then each inner one becomes its own hyphen; two blanks give two
    // hyphens.
    EXPECT_EQ(normalize_topic(" Web  Dev "), "web--dev");
    EXPECT_EQ(normalize_topic("a\tb"), "a-b");
    EXPECT_EQ(normalize_topic(" \t\n"), "");
    // The literals are split because a hex escape would otherwise take in the following B or e as
    // further digits. The text has a capital U umlaut, which is lowered, and a wide Unicode space,
    // which becomes a hyphen.
    EXPECT_EQ(normalize_topic("\xC3\x9C" "BER\xE2\x80\x83" "Stra\xC3\x9F" "e"), "\xC3\xBC" "ber-stra\xC3\x9F" "e");
    EXPECT_EQ(normalize_topic("\xE2\x80\x83 Rust \xE2\x80\x83"), "rust");
}

TEST_F(ProjectsTest, EnsureProjectNamesAndReuse) {
    int64_t a = project("/work/app");
    EXPECT_EQ(project("/work/app"), a);
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM projects"), std::optional<int64_t>(1));
    auto p = get_project(db, a);
    EXPECT_EQ(p->name, "app");
    EXPECT_FALSE(p->is_private);
    // The name is the last part of the path, with a final slash ignored. Where that part is
    // missing or is "..", the whole path serves as the name.
    EXPECT_EQ(get_project(db, project("/"))->name, "/");
    EXPECT_EQ(get_project(db, project("/work/site/"))->name, "site");
    EXPECT_EQ(get_project(db, project("/work/.."))->name, "/work/..");
    auto missing = get_project(db, 999);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().short_form(), "Query returned no rows");
}

// A second session starting in the same new folder creates the project between
// this look-up and this insert: its row is the project, not a failed insert.
TEST_F(ProjectsTest, ARowCreatedMeanwhileIsTheProject) {
    // The competing insert needs a second connection, as a second session would have.
    Database other = open_db();
    int64_t theirs = 0;
    BeforeFirstInsert race(db, "projects", [&] { theirs = *ensure_project(other, "/work/app"); });
    auto mine = ensure_project(db, "/work/app");
    // If the callback had not run, theirs would still be 0 and the comparison below would say
    // nothing about the race.
    ASSERT_TRUE(race.ran());
    ASSERT_TRUE(mine.ok()) << mine.error().full_form();
    EXPECT_EQ(*mine, theirs);
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM projects"), std::optional<int64_t>(1));
}

TEST_F(ProjectsTest, TopicsAccumulateNormalized) {
    int64_t a = project("/a");
    // The first two spellings both become "web-dev" and are kept once; the empty topic is dropped.
    // The second call adds to the list, which reads back sorted and not in the order of adding.
    ASSERT_TRUE(add_project_topics(db, a, {" Web Dev ", "web dev", ""}).ok());
    ASSERT_TRUE(add_project_topics(db, a, {"Ansible"}).ok());
    EXPECT_EQ(get_project(db, a)->topics, (std::vector<std::string>{"ansible", "web-dev"}));
}

TEST_F(ProjectsTest, ListOrderCountsAndExclusions) {
    int64_t old_seen = project("/p/old");
    int64_t never = project("/p/never");
    int64_t recent = project("/p/recent");
    int64_t hidden = project("/p/hidden");
    // The data folder and a folder inside it are left out of the list, as is the hidden project.
    // Six projects are created and three remain.
    project(data.string());
    project((data / "inside").string());
    ASSERT_TRUE(db.execute("UPDATE projects SET last_seen_at = '2020-01-01T00:00:00Z' WHERE id = ?1", old_seen).ok());
    ASSERT_TRUE(db.execute("UPDATE projects SET last_seen_at = '2030-01-01T00:00:00Z' WHERE id = ?1", recent).ok());
    ASSERT_TRUE(db.execute("UPDATE projects SET hidden_at = 'x' WHERE id = ?1", hidden).ok());
    for (auto [id, status] : std::vector<std::pair<std::string, std::string>>{
             {"m00000001", "new"}, {"m00000002", "reviewed"}, {"m00000003", "archived"}})
        ASSERT_TRUE(db.execute("INSERT INTO memories (id, name, type, scope, project_id, status, author, created_at, "
                               "updated_at) VALUES (?1, 'n', 'user', 'project', ?2, ?3, 'user', 't', 't')",
                               id, recent, status).ok());
    auto list = list_projects(db);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].project.id, recent);
    // The archived idea is not counted: "new" and "reviewed" make 2, and one of them is new.
    EXPECT_EQ((*list)[0].memories, 2);
    EXPECT_EQ((*list)[0].new_memories, 1);
    // A project without a last_seen_at stands between 2030 and 2020, so a missing time is not
    // simply put first or last.
    EXPECT_EQ((*list)[1].project.id, never);
    EXPECT_EQ((*list)[1].last_seen_at, std::nullopt);
    EXPECT_EQ((*list)[2].project.id, old_seen);
}

TEST_F(ProjectsTest, LinksReadInKeyOrder) {
    int64_t a = project("/a"), b = project("/b"), c = project("/c");
    // Inserted in the reverse of the expected order, so that the order of insertion cannot pass
    // for the order of the keys.
    link(b, c);
    link(a, c);
    link(a, b);
    auto links = read_project_links(db);
    EXPECT_EQ(*links, (std::vector<std::pair<int64_t, int64_t>>{{a, b}, {a, c}, {b, c}}));
}

TEST_F(ProjectsTest, ConnectedProjectsWalkOnlyPublicVisibleOnes) {
    int64_t x = project("/x"), y = project("/y"), z = project("/zeta");
    ASSERT_TRUE(db.exec("UPDATE projects SET name = 'Zed' WHERE root = '/zeta'").ok());
    link(x, y);
    link(y, z);
    // x has no link to z and reaches it through y. "y" comes before "Zed" although a capital Z has
    // the lower byte, so names are not ordered by bytes.
    EXPECT_EQ(*connected_projects(db, x), (std::vector<std::pair<int64_t, std::string>>{{y, "y"}, {z, "Zed"}}));
    EXPECT_EQ(*connected_projects(db, z), (std::vector<std::pair<int64_t, std::string>>{{x, "x"}, {y, "y"}}));
    ASSERT_TRUE(db.execute("UPDATE projects SET private = 1 WHERE id = ?1", y).ok());
    // A private project in the middle breaks the path: x loses y and also z behind it. Starting
    // from the private project gives nothing either, although both its neighbours are public.
    EXPECT_TRUE(connected_projects(db, x)->empty());
    EXPECT_TRUE(connected_projects(db, z)->empty());
    EXPECT_TRUE(connected_projects(db, y)->empty());
    ASSERT_TRUE(db.execute("UPDATE projects SET private = 0 WHERE id = ?1", y).ok());
    ASSERT_TRUE(db.execute("UPDATE projects SET hidden_at = 't' WHERE id = ?1", z).ok());
    EXPECT_EQ(*connected_projects(db, x), (std::vector<std::pair<int64_t, std::string>>{{y, "y"}}));
    // An unknown id gives an empty list, not an error.
    EXPECT_TRUE(connected_projects(db, 999)->empty());
}

TEST_F(ProjectsTest, SharedIntoKeepsAcceptedPublicNonGlobalIdeas) {
    int64_t src = project("/src"), dst = project("/dst"), secret = project("/secret", true);
    struct Row {
        const char* id;
        int64_t project;
        const char* status;
        const char* scope;
        const char* updated;
    };
    // The first two rows qualify. Each of the others fails on one point: status new, status
    // archived, global scope, or a private source project.
    const Row rows[] = {
        {"m00000001", src, "reviewed", "project", "2025-01-01T00:00:00Z"},
        {"m00000002", src, "pinned", "topic", "2025-02-01T00:00:00Z"},
        {"m00000003", src, "new", "project", "2025-03-01T00:00:00Z"},
        {"m00000004", src, "archived", "project", "2025-03-01T00:00:00Z"},
        {"m00000005", src, "reviewed", "global", "2025-03-01T00:00:00Z"},
        {"m00000006", secret, "reviewed", "project", "2025-03-01T00:00:00Z"},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(db.execute("INSERT INTO memories (id, name, type, scope, project_id, status, author, created_at, "
                               "updated_at) VALUES (?1, 'n', 'user', ?4, ?2, ?3, 'user', 't', ?5)",
                               r.id, r.project, r.status, r.scope, r.updated).ok());
        // All six ideas are shared, so the filtering has to happen when they are read.
        ASSERT_TRUE(db.execute("INSERT INTO memory_shares VALUES (?1, ?2, 't')", r.id, dst).ok());
    }
    auto got = memories_shared_into(db, dst);
    ASSERT_TRUE(got.ok()) << got.error().full_form();
    ASSERT_EQ(got->size(), 2u);
    // The most recently updated idea comes first, here February before January.
    EXPECT_EQ((*got)[0].id, "m00000002");
    EXPECT_EQ((*got)[1].id, "m00000001");
}

}  // namespace
}  // namespace noverra::test
