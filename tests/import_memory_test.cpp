// Memory files become imported ideas and stay in step with their files.
#include "noverra/import.hpp"
#include "support/fixture.hpp"
#include "support/meanwhile.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;

// One row of the memories table. The optional fields are the columns read as possibly NULL, so a
// test can tell "no value" from an empty text.
struct IdeaRow {
    std::string id, name, description, body, type, scope, status, author, created_at, updated_at;
    std::optional<std::string> hidden_status, origin_session, source_path, source_hash;
    std::optional<int64_t> project_id;
};

// Gives each test its own database, a project and an empty memory folder. A test writes files into
// the folder, calls run() to import them, then reads the tables back through ideas(), events() and
// count(); a further run() plays the part of a later import of the same folder.
class MemoryImportTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
        project = *ensure_project(db, "/w/app");
        dir = root / "projects" / "-w-app" / "memory";
        fs::create_directories(dir);
    }

    // Starts from a fresh summary, so the counts are those of this one import and not a running
    // total. A failed import is reported but does not stop the test, and whatever was counted
    // until then is still returned.
    ImportSummary run(const fs::path& folder) {
        ImportSummary s;
        Status st = import_memory_files(db, project, folder, s);
        EXPECT_TRUE(st.ok()) << st.error().full_form();
        return s;
    }
    ImportSummary run() { return run(dir); }

    // Columns are fetched by position, so the SELECT list and the indexes 0 to 14 below must
    // change together. Sorting by name is what lets the tests say all[0] or after[1] for a known
    // idea.
    std::vector<IdeaRow> ideas() {
        std::vector<IdeaRow> out;
        auto st = db.prepare(
            "SELECT id, name, description, body, type, scope, status, author, created_at, updated_at, hidden_status,"
            " origin_session, source_path, source_hash, project_id FROM memories ORDER BY name");
        while (*st->step()) {
            IdeaRow r;
            r.id = *st->get_text(0);
            r.name = *st->get_text(1);
            r.description = *st->get_text(2);
            r.body = *st->get_text(3);
            r.type = *st->get_text(4);
            r.scope = *st->get_text(5);
            r.status = *st->get_text(6);
            r.author = *st->get_text(7);
            r.created_at = *st->get_text(8);
            r.updated_at = *st->get_text(9);
            r.hidden_status = *st->get_opt_text(10);
            r.origin_session = *st->get_opt_text(11);
            r.source_path = *st->get_opt_text(12);
            r.source_hash = *st->get_opt_text(13);
            r.project_id = *st->get_opt_int(14);
            out.push_back(std::move(r));
        }
        return out;
    }
    // When the table is empty it returns a blank row, because front() on an empty vector is
    // undefined; the size check has already reported the failure.
    IdeaRow only_idea() {
        auto all = ideas();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? IdeaRow{} : all.front();
    }
    // Gives each event as "memory_id|detail", in id order. COALESCE turns a NULL detail into empty
    // text, so an event without detail reads as "id|".
    std::vector<std::string> events(const std::string& kind) {
        std::vector<std::string> out;
        auto st = db.prepare("SELECT memory_id, COALESCE(detail, '') FROM events WHERE kind = ?1 ORDER BY id");
        EXPECT_TRUE(st->bind(1, kind).ok());
        while (*st->step()) out.push_back(*st->get_text(0) + "|" + *st->get_text(1));
        return out;
    }
    // A failed query gives -1, which no COUNT(*) can return, so the error shows up as a mismatch
    // in the caller's check.
    int64_t count(const char* sql) { return db.query_int(sql)->value_or(-1); }

    Database db;
    int64_t project = 0;
    fs::path dir;
};

// Also insists that projects and chats stay 0: importing a memory folder must not report work of
// those kinds.
void expect_counts(const ImportSummary& s, uint64_t added, uint64_t updated, uint64_t archived, uint64_t unchanged) {
    EXPECT_EQ(s.added, added);
    EXPECT_EQ(s.updated, updated);
    EXPECT_EQ(s.archived, archived);
    EXPECT_EQ(s.unchanged, unchanged);
    EXPECT_EQ(s.projects, 0u);
    EXPECT_EQ(s.chats, 0u);
}

// Of the seven entries made here only pnpm.md is imported. The others are passed over without
// being counted and without failing the run.
TEST_F(MemoryImportTest, NewFilesBecomeReviewedImportedIdeas) {
    std::string text = "---\nname: Use pnpm\ndescription: d\ntype: feedback\noriginSessionId: s1\nmodified: yesterday\n---\n\nBody\n";
    write_file(dir / "pnpm.md", text);
    write_file(dir / "MEMORY.md", "# index\n");
    write_file(dir / "LOUD.MD", "---\nname: x\n---\n");
    write_file(dir / "notes.txt", "x");
    // 0xE9 opens a three-byte UTF-8 sequence, and nothing follows it, so the content is not valid
    // UTF-8.
    write_file(dir / "bad.md", "caf\xe9");
    // The content is valid here, so only the name, with a byte that UTF-8 never uses, can be the
    // reason for skipping it.
    write_file(dir / ("bad-name-\xff.md"), "---\nname: y\n---\n");
    fs::create_directories(dir / "folder.md");
    expect_counts(run(), 1, 0, 0, 0);
    IdeaRow r = only_idea();
    EXPECT_EQ(r.name, "Use pnpm");
    EXPECT_EQ(r.description, "d");
    EXPECT_EQ(r.body, "Body");
    EXPECT_EQ(r.type, "feedback");
    EXPECT_EQ(r.scope, "project");
    EXPECT_EQ(r.status, "reviewed");
    EXPECT_EQ(r.author, "import");
    EXPECT_EQ(r.hidden_status, std::nullopt);
    EXPECT_EQ(r.origin_session, "s1");
    // The stored path is the canonical one. Comparing with plain dir would fail wherever the test
    // root is itself reached through a symbolic link.
    EXPECT_EQ(r.source_path, (fs::canonical(dir) / "pnpm.md").string());
    // The hash covers the whole file, front matter included, so a change to the name or type alone
    // also counts as a change.
    EXPECT_EQ(r.source_hash, source_hash_text(text));
    EXPECT_EQ(r.project_id, project);
    // The file's own modified text is kept as written, whatever its form.
    EXPECT_EQ(r.created_at, "yesterday");
    EXPECT_EQ(r.updated_at, "yesterday");
    EXPECT_EQ(events("imported"), std::vector<std::string>{r.id + "|"});
}

TEST_F(MemoryImportTest, UnchangedChangedAndDeletedFiles) {
    write_file(dir / "a.md", "---\nname: A\n---\nold body");
    write_file(dir / "b.md", "---\nname: B\n---\nb");
    expect_counts(run(), 2, 0, 0, 0);
    auto before = ideas();
    int64_t events_before = count("SELECT COUNT(*) FROM events");

    expect_counts(run(), 0, 0, 0, 2);
    // Counts events of every kind: a run that finds nothing new must leave no trace in the log.
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), events_before);

    write_file(dir / "a.md", "---\nname: A2\ntype: user\n---\nnew body");
    fs::remove(dir / "b.md");
    expect_counts(run(), 0, 1, 1, 0);
    // A2 still sorts before B, so index 0 and index 1 mean the same ideas as in the first run.
    auto after = ideas();
    EXPECT_EQ(after[0].name, "A2");
    EXPECT_EQ(after[0].body, "new body");
    EXPECT_EQ(after[0].type, "user");
    EXPECT_EQ(after[0].status, "reviewed");
    EXPECT_EQ(after[0].created_at, before[0].created_at);
    EXPECT_EQ(after[1].status, "archived");
    // Name, type and body all changed, yet the update is logged as one event.
    EXPECT_EQ(events("imported_update"), std::vector<std::string>{after[0].id + "|"});
    EXPECT_EQ(events("archived"), std::vector<std::string>{after[1].id + "|source file deleted"});
    // The version keeps the text from before the file changed.
    EXPECT_EQ(*db.query_text("SELECT name || '/' || body || '/' || changed_by FROM memory_versions WHERE memory_id = ?1",
                             after[0].id),
              "A/old body/import");

    // Archived ideas are not archived again; an unchanged archived file stays archived.
    expect_counts(run(), 0, 0, 0, 1);
    // B's file is still missing in that run. The single unchanged file is A's, and an idea
    // archived earlier adds to none of the counts.
    EXPECT_EQ(events("archived").size(), 1u);
}

// Three ideas differ only in status and hidden_status, to show how a changed file treats each:
// archived with no hidden_status, archived with one, and pinned.
TEST_F(MemoryImportTest, ChangedFileOfAnArchivedIdea) {
    write_file(dir / "a.md", "---\nname: A\n---\none");
    write_file(dir / "h.md", "---\nname: H\n---\none");
    write_file(dir / "p.md", "---\nname: P\n---\none");
    run();
    // Sets the states directly in the table. H gets what a removal leaves behind: archived, with
    // the earlier status kept in hidden_status.
    ASSERT_TRUE(db.exec("UPDATE memories SET status = 'archived' WHERE name = 'A';"
                        "UPDATE memories SET status = 'archived', hidden_status = 'pinned' WHERE name = 'H';"
                        "UPDATE memories SET status = 'pinned' WHERE name = 'P'")
                    .ok());
    expect_counts(run(), 0, 0, 0, 3);  // unchanged files leave archived ideas archived
    write_file(dir / "a.md", "---\nname: A\n---\ntwo");
    write_file(dir / "h.md", "---\nname: H\n---\ntwo");
    write_file(dir / "p.md", "---\nname: P\n---\ntwo");
    // H counts as updated although it stays archived: the new text is stored and only the status
    // is left alone.
    expect_counts(run(), 0, 3, 0, 0);
    auto all = ideas();
    EXPECT_EQ(all[0].status, "reviewed");  // archived by hand: the change brings it back
    EXPECT_EQ(all[1].status, "archived");  // archived by a removal: it stays archived
    EXPECT_EQ(all[1].body, "two");
    EXPECT_EQ(all[1].hidden_status, "pinned");
    EXPECT_EQ(all[2].status, "pinned");
}

// A folder that no longer exists is treated like one whose files were all deleted, not as an
// error; run() checks that the status is ok.
TEST_F(MemoryImportTest, MissingFolderArchivesItsIdeas) {
    write_file(dir / "a.md", "a");
    write_file(dir / "b.md", "b");
    run();
    fs::remove_all(dir);
    expect_counts(run(), 0, 0, 2, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE status = 'archived'"), 2);
    EXPECT_EQ(events("archived").size(), 2u);
    // Cuts the id off before comparing, since the test does not know the generated ids.
    EXPECT_EQ(events("archived")[0].substr(events("archived")[0].find('|')), "|source file deleted");
    // The files come back: the ideas return with them, nothing was lost.
    write_file(dir / "a.md", "a");
    // The file has the same text as before, so its hash matches and the file counts as unchanged.
    expect_counts(run(), 0, 0, 0, 1);
    write_file(dir / "b.md", "b changed");
    expect_counts(run(), 0, 1, 0, 1);
    // The one reviewed idea is b's, whose text changed. The file a.md came back with its old text,
    // and that alone does not lift an idea out of the archive.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE status = 'reviewed'"), 1);
}

TEST_F(MemoryImportTest, TwoIdeasForOneFileLeaveOne) {
    write_file(dir / "a.md", "---\nname: A\n---\nx");
    run();
    // A second idea names the same file through a linked folder.
    fs::path link = root / "linked-memory";
    fs::create_directory_symlink(dir, link);
    // The path goes through the link, so as text it differs from the canonical path already
    // stored, though both lead to the same file.
    ASSERT_TRUE(db.execute("INSERT INTO memories (id, name, type, scope, project_id, status, author, source_path,"
                           " source_hash, created_at, updated_at) VALUES ('m00000001', 'A', 'project', 'project', ?1,"
                           " 'reviewed', 'import', ?2, 'x', 't', 't')",
                           project, (link / "a.md").string())
                    .ok());
    ImportSummary s;
    ASSERT_TRUE(import_memory_files(db, project, link, s).ok());
    EXPECT_EQ(s.archived, 1u);
    EXPECT_EQ(s.unchanged, 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE status = 'archived'"), 1);
    // The idea made by the real import is the one that stays; the row inserted by hand goes.
    EXPECT_EQ(*db.query_text("SELECT id FROM memories WHERE status = 'archived'"), "m00000001");
    EXPECT_EQ(events("archived"), std::vector<std::string>{"m00000001|duplicate import"});
}

// Two session starts import the same new file at once: the one whose insert
// comes second leaves the idea to the first, and neither fails.
TEST_F(MemoryImportTest, AFileStoredMeanwhileByAnotherImportIsLeftToIt) {
    write_file(dir / "a.md", "---\nname: A\n---\nx");
    // The rival import needs its own connection, as it runs in the middle of the import on db.
    Database other = open_db();
    ImportSummary theirs;
    BeforeFirstInsert race(db, "memories", [&] { ASSERT_TRUE(import_memory_files(other, project, dir, theirs).ok()); });
    ImportSummary mine = run();
    // Proves that the other import really ran in between; otherwise the checks below would
    // describe no race at all.
    ASSERT_TRUE(race.ran());
    EXPECT_EQ(theirs.added, 1u);
    EXPECT_EQ(mine.added, 0u);
    EXPECT_EQ(only_idea().name, "A");
    // The import that came second must not log an event for an idea it did not store.
    EXPECT_EQ(events("imported").size(), 1u);
}

// Folder names that LIKE would confuse: another letter case, "_" and "%" standing for any character.
TEST_F(MemoryImportTest, OtherFoldersIdeasAreNotTouched) {
    // As a LIKE pattern "a_b" also matches "axb" and "p%q" matches "pzzq". In the last pair one
    // name merely begins with the other.
    struct Pair {
        const char* mine;
        const char* other;
    } pairs[] = {{"-w-App", "-w-app"}, {"a_b", "axb"}, {"p%q", "pzzq"}, {"c", "cd"}};
    for (const auto& p : pairs) {
        fs::path mine = root / "pairs" / p.mine / "memory";
        fs::path other = root / "pairs" / p.other / "memory";
        write_file(other / "keep.md", "---\nname: keep\n---\nx");
        ImportSummary s;
        ASSERT_TRUE(import_memory_files(db, project, other, s).ok());
        // The folder stays empty on purpose. Importing it archives whatever ideas are taken to be
        // its own, so a wrong match with the other folder would show as an archived keep.md.
        fs::create_directories(mine);
        ImportSummary t;
        ASSERT_TRUE(import_memory_files(db, project, mine, t).ok());
        EXPECT_EQ(t.archived, 0u) << p.mine;
        // The database is shared by all rounds, so this also covers the ideas of the earlier
        // pairs.
        EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE status = 'archived'"), 0) << p.mine;
    }
}

TEST_F(MemoryImportTest, NewFilesOfRemovedProjectsAndChatsArriveArchived) {
    // A session with hidden_at set stands for a removed chat. The id "never-seen" below gets no
    // row at all, and that must not count as removed.
    ASSERT_TRUE(db.execute("INSERT INTO sessions (id, project_id, started_at, hidden_at) VALUES ('gone', ?1, 't', 't')",
                           project)
                    .ok());
    write_file(dir / "from-removed-chat.md", "---\nname: A\noriginSessionId: gone\n---\n");
    write_file(dir / "from-unknown-chat.md", "---\nname: B\noriginSessionId: never-seen\n---\n");
    expect_counts(run(), 2, 0, 0, 0);
    auto all = ideas();
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> by_name;
    for (const auto& r : all) by_name[r.name] = {r.status, r.hidden_status};
    EXPECT_EQ(by_name["A"].first, "archived");
    // The status the idea would otherwise have had is kept aside in hidden_status.
    EXPECT_EQ(by_name["A"].second, "reviewed");
    EXPECT_EQ(by_name["B"].first, "reviewed");

    ASSERT_TRUE(db.execute("UPDATE projects SET hidden_at = 't' WHERE id = ?1", project).ok());
    write_file(dir / "later.md", "---\nname: C\n---\n");
    // C arrives archived but still counts as added. A and B are merely unchanged, as hiding the
    // project does not make their files differ.
    expect_counts(run(), 1, 0, 0, 2);
    // In SQL, joining with NULL gives NULL, so this text can only come out if hidden_status was
    // filled in.
    EXPECT_EQ(*db.query_text("SELECT status || '/' || hidden_status FROM memories WHERE name = 'C'"), "archived/reviewed");
}

TEST_F(MemoryImportTest, AFileLinkedIntoTwoFoldersDoesNotStopTheImport) {
    write_file(dir / "shared.md", "---\nname: S\n---\nx");
    fs::path other = root / "projects" / "-w-other" / "memory";
    fs::create_directories(other);
    fs::create_symlink(dir / "shared.md", other / "shared.md");
    fs::create_symlink(dir / "shared.md", dir / "alias.md");
    write_file(other / "own.md", "---\nname: O\n---\ny");
    // shared.md and alias.md lead to one file, so they give one idea and count once.
    expect_counts(run(), 1, 0, 0, 0);
    ImportSummary s;
    Status st = import_memory_files(db, project, other, s);
    ASSERT_TRUE(st.ok()) << st.error().full_form();
    EXPECT_EQ(s.added, 1u);  // own.md; the link stays with the idea of its target
    // Importing the other folder has neither archived the shared idea nor moved it there.
    expect_counts(run(), 0, 0, 0, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 2);
}

}  // namespace
}  // namespace noverra::test
