// The whole import of Claude Code's folder, and `noverra import`.
#include <nlohmann/json.hpp>

#include "noverra/import.hpp"
#include "support/claude_gen.hpp"
#include "support/fixture.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds the exact text the command is expected to print, so key order, two-space indent and final
// newline are all part of what the tests compare. The six parameters share one type: a swapped
// pair compiles and shows up only as a wrong expectation.
std::string summary_json(uint64_t projects, uint64_t added, uint64_t updated, uint64_t archived, uint64_t unchanged,
                         uint64_t chats) {
    return "{\n  \"projects\": " + std::to_string(projects) + ",\n  \"added\": " + std::to_string(added) +
           ",\n  \"updated\": " + std::to_string(updated) + ",\n  \"archived\": " + std::to_string(archived) +
           ",\n  \"unchanged\": " + std::to_string(unchanged) + ",\n  \"chats\": " + std::to_string(chats) + "\n}\n";
}

// The number is padded with zeros to twelve digits, so 1 gives a name ending in
// "000000000001.jsonl" and the stem keeps the shape of a session id. The result has 42 characters,
// which fits the buffer.
std::string session_name(int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "0198f2a4-5c3e-7abc-8def-%012d.jsonl", n);
    return buf;
}

// One line that serves both halves of the import: its cwd can map the folder, and its prompt makes
// the transcript worth a chat.
std::string chat_line(const std::string& cwd, const std::string& prompt) {
    return json{{"type", "user"}, {"cwd", cwd}, {"message", {{"content", prompt}}}}.dump() + "\n";
}

// Tests either call import() on the fixture's own connection or run the command, which has to open
// the database for itself. Checks through `db` see the results of both.
class RunImportTest : public NoverraTest {
protected:
    // The base set-up runs first because the lines after it build on what it prepares. Only the
    // path of the projects folder is set here; the folder comes into being when a test writes into
    // it or creates it.
    void SetUp() override {
        NoverraTest::SetUp();
        projects = claude / "projects";
        db = open_db();
    }
    fs::path folder_for(const std::string& cwd) { return projects / encode_project_dir(cwd); }
    // A failed import is recorded as a test failure and returned as an all-zero summary, so the
    // calling test carries on to its other checks.
    ImportSummary import() {
        auto s = run_import(db);
        EXPECT_TRUE(s.ok()) << s.error().full_form();
        return s.ok() ? *s : ImportSummary{};
    }
    // The two levels of optional mean different things. An empty result says the folder has no row
    // at all; a pair with empty members says there is a row whose columns are NULL, which is how a
    // folder without a project is marked.
    std::optional<std::pair<std::optional<std::string>, std::optional<int64_t>>> native_row(const fs::path& dir) {
        auto st = db.prepare("SELECT cwd, project_id FROM native_dirs WHERE dir = ?1");
        EXPECT_TRUE(st->bind(1, dir.string()).ok());
        if (!*st->step()) return std::nullopt;
        return std::make_pair(*st->get_opt_text(0), *st->get_opt_int(1));
    }
    std::optional<int64_t> project_of(const std::string& project_root) {
        return *db.query_int("SELECT id FROM projects WHERE root = ?1", project_root);
    }
    // A query without a value gives -1, which cannot be mistaken for a real count of zero.
    int64_t count(const std::string& sql) { return db.query_int(sql)->value_or(-1); }

    fs::path projects;
    Database db;
};

TEST_F(RunImportTest, NoProjectsFolderGivesZerosAndPrunesNothing) {
    // An empty project under /tmp is just what the prune removes in other tests. Its survival here
    // shows that a missing projects folder ends the import before the prune.
    ASSERT_TRUE(ensure_project(db, "/tmp/empty-scratch").ok());
    auto r = noverra({"import", "ignored", "arguments"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, summary_json(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(project_of("/tmp/empty-scratch"));
}

TEST_F(RunImportTest, MapsAFolderByTheCwdOfItsTranscripts) {
    fs::path f = folder_for("/w/app");
    // Neither of these lines may decide the mapping: the first has no cwd, and the second has one
    // that encodes to a different folder name. The search has to go on to the third line.
    std::string head = json{{"type", "file-history-snapshot"}}.dump() + "\n" +
                       json{{"type", "user"}, {"cwd", "/w/other"}}.dump() + "\n";
    write_file(f / session_name(1), head + chat_line("/w/app", "hello"));
    write_file(f / "memory" / "a.md", "---\nname: A\n---\nx");
    auto r = noverra({"import"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, summary_json(1, 1, 0, 0, 0, 1));
    auto row = native_row(f);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->first, "/w/app");
    EXPECT_EQ(row->second, project_of("/w/app"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE project_id = (SELECT id FROM projects WHERE root = '/w/app')"), 1);

    // Nothing changed: nothing is added the second time.
    r = noverra({"import"});
    // The idea counts as unchanged, while the untouched transcript is not counted at all: `chats`
    // covers only chats written in this run.
    EXPECT_EQ(r.out, summary_json(1, 0, 0, 0, 1, 0));

    // A mapped folder is not examined again: its contents follow the stored project.
    int64_t other = *ensure_project(db, "/w/elsewhere");
    // One folder is mapped at this point, so the update needs no WHERE. The transcript still says
    // /w/app; an idea that lands in `other` can therefore only have followed the stored row.
    ASSERT_TRUE(db.execute("UPDATE native_dirs SET project_id = ?1", other).ok());
    write_file(f / "memory" / "b.md", "---\nname: B\n---\ny");
    EXPECT_EQ(import().added, 1u);
    EXPECT_EQ(*db.query_int("SELECT project_id FROM memories WHERE name = 'B'"), other);
}

TEST_F(RunImportTest, LooksAtTwoHundredLinesPerTranscriptThenWalksTheDisk) {
    fs::path base = root / "disk";
    fs::path real = base / "my.app";
    fs::create_directories(real);
    fs::path f = folder_for(real.string());
    // "my-app" and "my_app" have the same folder name as "my.app": which one is
    // found tells where it was found.
    std::string late;
    for (int i = 0; i < 200; ++i) late += json{{"type", "progress"}}.dump() + "\n";
    write_file(f / session_name(1), late + chat_line((base / "my-app").string(), "line 201"));
    EXPECT_EQ(find_folder_cwd(f), real.string());
    // The first cwd does not encode to this folder's name and is passed over. The second does, and
    // it wins over the folder on disk, so transcripts are asked before the disk.
    write_file(f / session_name(2),
               chat_line((base / "other").string(), "no match") + chat_line((base / "my_app").string(), "found"));
    EXPECT_EQ(find_folder_cwd(f), (base / "my_app").string());
    // With neither a transcript nor a folder on disk there is nothing to go by.
    fs::path g = projects / "-nowhere-at-all";
    fs::create_directories(g);
    EXPECT_EQ(find_folder_cwd(g), std::nullopt);
    // Only the first folder counts as a project. The other still gets a row, with no cwd, as the
    // record that it was looked at.
    EXPECT_EQ(import().projects, 1u);
    ASSERT_TRUE(native_row(g));
    EXPECT_EQ(native_row(g)->first, std::nullopt);
}

TEST_F(RunImportTest, ScratchFoldersAreMarkedNotImported) {
    fs::path f = folder_for("/private/tmp/x");
    write_file(f / session_name(1), chat_line("/private/tmp/x", "scratch work"));
    write_file(f / "memory" / "a.md", "---\nname: A\n---\nx");
    // The folder holds both a usable chat and a memory file, so the zeros show that the scratch
    // location alone keeps them out.
    EXPECT_EQ(noverra({"import"}).out, summary_json(0, 0, 0, 0, 0, 0));
    auto row = native_row(f);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->first, std::nullopt);
    EXPECT_EQ(row->second, std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(RunImportTest, AStoredMappingThatBecameScratchIsExaminedAgain) {
    std::string cwd = (root / "later-temp" / "app").string();
    fs::path f = folder_for(cwd);
    write_file(f / session_name(1), chat_line(cwd, "hi"));
    EXPECT_EQ(import().projects, 1u);
    // import() runs inside this process and so sees the changed variable. The cwd now lies below
    // the temporary folder, which turns a location that was imported a moment ago into a scratch
    // one.
    setenv("TMPDIR", (root / "later-temp").c_str(), 1);
    write_file(f / "memory" / "new.md", "x");
    ImportSummary s = import();
    unsetenv("TMPDIR");
    EXPECT_EQ(s.projects, 0u);
    EXPECT_EQ(s.added, 0u);
    EXPECT_EQ(native_row(f)->first, cwd);  // the row stays as it was
}

TEST_F(RunImportTest, TwoFoldersOfOneProjectCountTwice) {
    fs::path repo = root / "repo";
    // The .git folder makes `repo` the root for "sub" as well, so both transcript folders lead to
    // one row in `projects`. The summary counts folders, hence 2 there against 1 in the table.
    fs::create_directories(repo / ".git");
    fs::create_directories(repo / "sub");
    write_file(folder_for(repo.string()) / session_name(1), chat_line(repo.string(), "top"));
    write_file(folder_for((repo / "sub").string()) / session_name(2), chat_line((repo / "sub").string(), "below"));
    // A plain file beside the folders must be passed over without an error and without being
    // counted.
    write_file(projects / "not-a-folder", "x");
    ImportSummary s = import();
    EXPECT_EQ(s.projects, 2u);
    EXPECT_EQ(s.chats, 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT project_id) FROM sessions"), 1);
}

// Folders already mapped are read ahead of the store work; each must still get
// its own files, as they are when the import reaches them.
TEST_F(RunImportTest, FoldersReadAheadKeepTheirOwnFiles) {
    // Twelve folders over four kinds of change give three of each kind, which is where the threes
    // in the totals below come from.
    const int n = 12;
    auto cwd = [](int i) { return "/w/app" + std::to_string(i); };
    for (int i = 0; i < n; ++i) {
        write_file(folder_for(cwd(i)) / session_name(i), chat_line(cwd(i), "start " + std::to_string(i)));
        write_file(folder_for(cwd(i)) / "memory" / "note.md", "---\nname: note" + std::to_string(i) + "\n---\nv1");
    }
    EXPECT_EQ(import().added, static_cast<uint64_t>(n));
    // Every folder changes in its own way: a changed file, a deleted one, a new
    // file and a new chat, or nothing at all.
    for (int i = 0; i < n; ++i) {
        fs::path f = folder_for(cwd(i));
        switch (i % 4) {
            // "v2" is as long as "v1", so the size of the file alone would not reveal this change.
            case 0: write_file(f / "memory" / "note.md", "---\nname: note" + std::to_string(i) + "\n---\nv2"); break;
            case 1: fs::remove(f / "memory" / "note.md"); break;
            case 2:
                write_file(f / "memory" / "more.md", "---\nname: more" + std::to_string(i) + "\n---\nm");
                // Adding 100 keeps the new names apart from the twelve already used: folder 2 gets
                // number 102 beside its number 2.
                write_file(f / session_name(100 + i), chat_line(cwd(i), "again " + std::to_string(i)));
                break;
            default: break;
        }
    }
    ImportSummary s = import();
    EXPECT_EQ(s.projects, static_cast<uint64_t>(n));
    EXPECT_EQ(s.updated, 3u);
    EXPECT_EQ(s.archived, 3u);
    EXPECT_EQ(s.added, 3u);
    // Six are the untouched note.md files of two groups: three in folders that only gained files
    // (2, 6, 10) and three in folders left alone (3, 7, 11).
    EXPECT_EQ(s.unchanged, 6u);
    EXPECT_EQ(s.chats, 3u);
    // The totals would also come out right if two folders had swapped their files, so each idea is
    // checked against the project of its own folder, by name, body and status.
    for (int i = 0; i < n; ++i) {
        std::string name = "note" + std::to_string(i);
        auto project = project_of(cwd(i));
        ASSERT_TRUE(project) << i;
        EXPECT_EQ(*db.query_int("SELECT project_id FROM memories WHERE name = ?1", name), project) << i;
        EXPECT_EQ(*db.query_text("SELECT body FROM memories WHERE name = ?1", name), i % 4 == 0 ? "v2" : "v1") << i;
        EXPECT_EQ(*db.query_text("SELECT status FROM memories WHERE name = ?1", name),
                  i % 4 == 1 ? "archived" : "reviewed")
            << i;
        if (i % 4 == 2) {
            EXPECT_EQ(*db.query_int("SELECT project_id FROM memories WHERE name = ?1", "more" + std::to_string(i)),
                      project)
                << i;
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE project_id = " + std::to_string(*project)),
                  i % 4 == 2 ? 2 : 1)
            << i;
    }
}

TEST_F(RunImportTest, TheConnectionKeepsItsDiskSyncSetting) {
    write_file(folder_for("/w/a") / session_name(1), chat_line("/w/a", "hi"));
    // The first round has a chat to write and the later two find nothing new, so the setting must
    // survive both a busy import and an idle one.
    for (int level : {1, 2, 3}) {
        ASSERT_TRUE(db.exec("PRAGMA synchronous = " + std::to_string(level)).ok());
        import();
        EXPECT_EQ(*db.query_int("PRAGMA synchronous"), level);
    }
}

TEST_F(RunImportTest, PrunesOnlyEmptyProjectsAtScratchLocations) {
    int64_t scratch = *ensure_project(db, "/var/folders/ab/T/x");
    ASSERT_TRUE(ensure_project(db, "/Users/me/empty").ok());
    int64_t busy = *ensure_project(db, "/private/tmp/busy");
    // This project's only content is a session with `hidden_at` set. A hidden chat still counts as
    // content and must protect the project from the prune.
    ASSERT_TRUE(db.execute("INSERT INTO sessions (id, project_id, started_at, hidden_at) VALUES ('s', ?1, 't', 't')", busy)
                    .ok());
    // The folder has to exist, even if empty, because an import without it never gets as far as
    // pruning.
    fs::create_directories(projects);
    import();
    EXPECT_FALSE(project_of("/var/folders/ab/T/x"));
    EXPECT_TRUE(project_of("/Users/me/empty"));
    EXPECT_TRUE(project_of("/private/tmp/busy"));
    // COALESCE is needed because joining NULL to text gives NULL. The event names the pruned
    // project by its root in `detail`, as the row it could refer to is gone.
    EXPECT_EQ(*db.query_text("SELECT kind || '|' || detail || '|' || COALESCE(project_id, 'none') FROM events"),
              "project_pruned|/var/folders/ab/T/x|none");
    (void)scratch;
}

// The prune reads its list of empty projects first and then deletes them one by
// one, while other processes write: a session in one of those folders records its
// chat, or its MCP server saves an idea there. The trigger stands for such a
// process writing into the other listed project right after the first deletion;
// that project is no longer empty and must stay, holding what was written.
TEST_F(RunImportTest, PruneSparesAProjectThatGotAnIdeaOrAChatMeanwhile) {
    struct Case {
        const char* what;
        const char* write;  // into the listed project that is still there
        const char* holder;  // the project of what was written
    };
    // Neither insert has to know which project is deleted first: after that deletion only one row
    // matches the pattern, and the insert picks up its id.
    const Case cases[] = {
        {"idea",
         "INSERT INTO memories (id, name, type, scope, author, created_at, updated_at, project_id)\n"
         "  SELECT 'm0000meanwhile', 'Meanwhile', 'project', 'project', 'claude', 't', 't', id\n"
         "  FROM projects WHERE root LIKE '/tmp/noverra-prune-%' LIMIT 1;",
         "SELECT project_id FROM memories WHERE id = 'm0000meanwhile'"},
        {"chat",
         "INSERT INTO sessions (id, project_id, started_at)\n"
         "  SELECT 'chat-meanwhile', id, 't' FROM projects WHERE root LIKE '/tmp/noverra-prune-%' LIMIT 1;",
         "SELECT project_id FROM sessions WHERE id = 'chat-meanwhile'"},
    };
    fs::create_directories(projects);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from empty tables, with ideas and chats removed before the projects
        // they refer to. Clearing `events` makes the final count of one prune belong to this case
        // alone.
        ASSERT_TRUE(db.exec("DELETE FROM memories; DELETE FROM sessions; DELETE FROM projects; DELETE FROM events").ok());
        ASSERT_TRUE(ensure_project(db, "/tmp/noverra-prune-a").ok());
        ASSERT_TRUE(ensure_project(db, "/tmp/noverra-prune-b").ok());
        // A TEMP trigger exists only on the connection that created it, so this test has to import
        // through `db`; the command would never fire it.
        ASSERT_TRUE(db.exec(std::string("CREATE TEMP TRIGGER meanwhile AFTER DELETE ON projects BEGIN ") + c.write +
                            " END")
                        .ok());
        import();
        ASSERT_TRUE(db.exec("DROP TRIGGER meanwhile").ok());
        // The row must still name a project, and that project must exist. An id left behind by a
        // deleted project would pass the first checks and fail the count that follows.
        auto holder = db.query_int(c.holder);
        ASSERT_TRUE(holder.ok()) << "its project was cut off: " << holder.error().full_form();
        ASSERT_TRUE(holder->has_value());
        EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = " + std::to_string(**holder)), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'project_pruned'"), 1);
    }
}

TEST_F(RunImportTest, OnlyTheConfiguredClaudeFolderIsRead) {
    write_file(folder_for("/w/a") / session_name(1), chat_line("/w/a", "in home"));
    fs::path elsewhere = root / "other-claude";
    write_file(elsewhere / "projects" / encode_project_dir("/w/b") / session_name(2), chat_line("/w/b", "elsewhere"));
    // Both places hold a chat that could be imported. One project and one chat in the summary mean
    // that the variable replaces the usual folder instead of adding to it.
    auto r = noverra({"import"}, "", {}, {{"CLAUDE_CONFIG_DIR", elsewhere.string()}});
    EXPECT_EQ(r.out, summary_json(1, 0, 0, 0, 0, 1));
    EXPECT_TRUE(project_of("/w/b"));
    EXPECT_FALSE(project_of("/w/a"));
}

TEST_F(RunImportTest, ADatabaseErrorEndsTheImportAndKeepsWhatWasWritten) {
    fs::path f = folder_for("/w/app");
    write_file(f / session_name(1), chat_line("/w/app", "hello"));
    write_file(f / "memory" / "a.md", "---\nname: A\n---\nx");
    // This trigger is part of the database itself, not TEMP, so it also acts on the connection the
    // command opens. It makes the first chat fail after the idea has been stored.
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'no chats today'); END")
                    .ok());
    auto r = noverra({"import"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: no chats today\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 1);
    ASSERT_TRUE(db.exec("DROP TRIGGER refuse").ok());
    // Once the trigger is gone, the next run picks up where the failed one stopped: the idea is
    // already there and unchanged, and the chat is new.
    EXPECT_EQ(noverra({"import"}).out, summary_json(1, 0, 0, 0, 1, 1));
}

TEST_F(RunImportTest, GeneratedFolderEndToEnd) {
    bench::ClaudeGenOptions o;
    o.projects = 6;
    o.transcripts = 40;
    o.small_total_bytes = 2 << 20;
    o.memory_files = 24;
    o.scratch_folders = 3;
    auto gen = bench::generate_claude_folder(claude, o);
    uint64_t chats = 0;
    // The flag adds 1 or 0, so this counts the transcripts that should become chats; the next loop
    // counts the folders that are not scratch in the same way.
    for (const auto& t : gen.transcripts) chats += t.is_chat;
    uint64_t real = 0;
    for (const auto& f : gen.folders) real += !f.scratch;
    auto r = noverra({"import"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, summary_json(real, gen.memory_files.size(), 0, 0, 0, chats));
    r = noverra({"import"});
    EXPECT_EQ(r.out, summary_json(real, 0, 0, 0, gen.memory_files.size(), 0));
    // These are the three scratch folders asked for above: each has a row, and none has a project.
    EXPECT_EQ(count("SELECT COUNT(*) FROM native_dirs WHERE project_id IS NULL"), 3);
    // Every generated memory file is an idea under the name its front matter gives.
    for (const auto& m : gen.memory_files)
        EXPECT_EQ(*db.query_text("SELECT name FROM memories WHERE source_path = ?1", fs::canonical(m.path).string()),
                  m.name)
            << m.path;
}

}  // namespace
}  // namespace noverra::test
