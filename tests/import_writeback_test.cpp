// Edited imported ideas are written back into their memory files.
#include <regex>

#include "noverra/import.hpp"
#include "support/fixture.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;

// Each test runs the same round: write notes.md, import it so that a database row describes the
// file, change the returned copy in memory, and pass that copy to write_back_memory. The call's
// result is not looked at; what it did is read from the file, the events table and
// memory_versions.
class WriteBackTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
        project = *ensure_project(db, "/w/app");
        // The folder name is the project path with each slash turned into a dash, so /w/app gives
        // -w-app.
        dir = root / "projects" / "-w-app" / "memory";
        fs::create_directories(dir);
    }
    // Imports `text` as notes.md and returns its idea.
    Memory imported(const std::string& text) {
        write_file(dir / "notes.md", text);
        ImportSummary s;
        EXPECT_TRUE(import_memory_files(db, project, dir, s).ok());
        // The row is looked up under the canonical directory, so a test root reached through a
        // symlink still matches the stored path.
        auto m = query_memories(db, "SELECT " NOVERRA_MEMORY_COLUMNS NOVERRA_MEMORY_FROM " WHERE m.source_path = ?1",
                                (fs::canonical(dir) / "notes.md").string());
        EXPECT_TRUE(m.ok() && m->size() == 1);
        return m->front();
    }
    // Only the two write-back kinds are read, so events of the import don't disturb the
    // comparison. A NULL detail becomes empty text, which makes a plain success read
    // "written_back|".
    std::vector<std::string> events() {
        std::vector<std::string> out;
        auto st = db.prepare("SELECT kind || '|' || COALESCE(detail, '') FROM events WHERE kind IN ('written_back', 'write_back_failed') ORDER BY id");
        while (*st->step()) out.push_back(*st->get_text(0));
        return out;
    }
    int64_t versions(const std::string& label) {
        return db.query_int("SELECT COUNT(*) FROM memory_versions WHERE changed_by = ?1", label)->value_or(0);
    }
    std::string file() { return read_file(dir / "notes.md"); }

    Database db;
    int64_t project = 0;
    fs::path dir;
};

TEST_F(WriteBackTest, KeepsTheMemoryFilesPermissions) {
    Memory m = imported("---\nname: Old\ndescription: old\n---\n\nold body\n");
    // The mode is narrowed after the import, so 0600 can only be taken from the file on disk at
    // the time of the write. A new file created under a usual umask would be readable by others.
    fs::permissions(dir / "notes.md", fs::perms::owner_read | fs::perms::owner_write);
    m.body = "private body";
    write_back_memory(db, m);
    EXPECT_NE(file().find("private body"), std::string::npos);
    EXPECT_EQ(fs::status(dir / "notes.md").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// The type line is rewritten in place with its indentation kept. The body is trimmed at both ends
// and closed with one newline, so "  new body\n\n" ends up as "new body\n" after one blank line.
TEST_F(WriteBackTest, RewritesNameDescriptionTypeAndBody) {
    Memory m = imported("---\nname: Old\ndescription: old\nmetadata:\n  type: user\n---\n\nold body\n");
    m.name = "New";
    m.description = "D";
    m.type = "feedback";
    m.body = "  new body\n\n";
    write_back_memory(db, m);
    EXPECT_EQ(file(), "---\nname: New\ndescription: \"D\"\nmetadata:\n  type: feedback\n---\n\nnew body\n");
    EXPECT_EQ(events(), std::vector<std::string>{"written_back|"});
    // The file still held the imported text when it was rewritten, so there was no foreign text to
    // keep as a version.
    EXPECT_EQ(versions("claude-code"), 0);
    EXPECT_FALSE(fs::exists(dir / "notes.md.noverra-tmp"));
    // The next import sees its own write as unchanged.
    ImportSummary s;
    ASSERT_TRUE(import_memory_files(db, project, dir, s).ok());
    // This needs the write back to leave the stored row in agreement with the new file text;
    // otherwise its own write would count as an outside edit.
    EXPECT_EQ(s.unchanged, 1u);
    EXPECT_EQ(s.updated, 0u);
}

// A name stays bare when it is made of plain characters and is quoted when it holds a colon or a
// non-ASCII letter or starts with a dash. A description is quoted in each case, even when empty,
// with inner quotes escaped by a backslash.
TEST_F(WriteBackTest, ValueForms) {
    struct Case {
        std::string name, description, want_name, want_description;
    } cases[] = {
        {"a: b", "", "\"a: b\"", "\"\""},
        {"caf\xC3\xA9", "x", "\"caf\xC3\xA9\"", "\"x\""},
        {"-dash", "say \"hi\"", "\"-dash\"", "\"say \\\"hi\\\"\""},
        {"Plain name_1.0", "d", "Plain name_1.0", "\"d\""},
    };
    Memory m = imported("---\nname: x\ndescription: y\ntype: user\n---\nb");
    // Each pass rewrites the file the pass before it left, so quoted values are also replaced by
    // bare ones and the other way round.
    for (const auto& c : cases) {
        m.name = c.name;
        m.description = c.description;
        write_back_memory(db, m);
        EXPECT_EQ(file(), "---\nname: " + c.want_name + "\ndescription: " + c.want_description + "\ntype: user\n---\n\nb\n");
        auto back = parse_memory_file(file(), "notes.md");
        EXPECT_EQ(back.name, c.name);
        EXPECT_EQ(back.description, c.description);
    }
}

TEST_F(WriteBackTest, FileWithoutFrontMatterChangedSinceRead) {
    Memory m = imported("just a body\n");
    // Without a stored hash the row can't vouch for what the file last held, so the text now on
    // disk has to be treated as changed and saved before it is overwritten.
    ASSERT_TRUE(db.execute("UPDATE memories SET source_hash = NULL WHERE id = ?1", m.id).ok());
    write_file(dir / "notes.md", "Claude Code changed this\n");
    m.name = "N";
    m.description = "D";
    m.type = "reference";
    m.body = "B";
    write_back_memory(db, m);
    EXPECT_EQ(file(), "---\nname: N\ndescription: \"D\"\ntype: reference\n---\n\nB\n");
    EXPECT_EQ(events(), std::vector<std::string>{"written_back|over a change in the file"});
    // The file's text survives in a version.
    EXPECT_EQ(*db.query_text("SELECT name || '|' || body FROM memory_versions WHERE memory_id = ?1 AND changed_by = "
                             "'claude-code'",
                             m.id),
              "notes|Claude Code changed this");
}

// A metadata block without a type gets the line as its first entry, above origin. With no such
// block the line goes to the end of the front matter, while a missing description is put at the
// top.
TEST_F(WriteBackTest, TypeLineIsAddedWhereItBelongs) {
    Memory m = imported("---\nname: a\ndescription: b\nmetadata:\n  origin: x\n---\nbody");
    m.type = "user";
    write_back_memory(db, m);
    EXPECT_EQ(file(), "---\nname: a\ndescription: \"b\"\nmetadata:\n  type: user\n  origin: x\n---\n\nbody\n");
    // This overwrites the same notes.md, so the row for that path is updated and the lookup still
    // finds exactly one idea.
    Memory n = imported("---\nname: a\n---\nbody");
    n.type = "project";
    write_back_memory(db, n);
    EXPECT_EQ(file(), "---\ndescription: \"\"\nname: a\ntype: project\n---\n\nbody\n");
}

// CRLF becomes LF and the blank lines at the top go, but the comment, the unknown key and the
// later blank line stay. Only the first name line is changed; "name: second" is kept. Both
// modified lines get the new time, the second keeping its indent but losing the space before its
// colon.
TEST_F(WriteBackTest, OtherLinesAreKeptAndModifiedLinesMove) {
    Memory m = imported(
        "---\r\n\r\n  \r\nname: a\r\n# a comment\r\noriginSessionId: s1\r\nmodified: 2020-01-01\r\n\r\nname: second\r\n"
        "  modified : old\r\nmetadata:\r\n  type: user\r\n---\r\nbody\r\n");
    m.name = "b";
    write_back_memory(db, m);
    // The text needs a variable of its own because the match holds iterators into it.
    std::string text = file();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, std::regex(R"(modified: (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)\n)")));
    std::string t = match[1];
    // The time differs on each run, so it is taken from the first modified line and put into the
    // expected text twice, which also proves both lines carry the same time.
    EXPECT_EQ(text, "---\ndescription: \"\"\nname: b\n# a comment\noriginSessionId: s1\nmodified: " + t +
                        "\n\nname: second\n  modified: " + t + "\nmetadata:\n  type: user\n---\n\nbody\n");
}

// Four cases are skipped: an idea whose author is "user", one without a source path, a file that
// is gone, which must not be created again, and a file that is not valid UTF-8. None of them
// counts as a failure, so no event is recorded either.
TEST_F(WriteBackTest, NothingHappensForOtherIdeasOrMissingFiles) {
    Memory m = imported("---\nname: a\n---\nb");
    Memory by_user = m;
    by_user.author = "user";
    by_user.name = "changed";
    write_back_memory(db, by_user);
    EXPECT_EQ(file(), "---\nname: a\n---\nb");
    Memory no_path = m;
    no_path.source_path.reset();
    write_back_memory(db, no_path);
    fs::remove(dir / "notes.md");
    write_back_memory(db, m);
    EXPECT_FALSE(fs::exists(dir / "notes.md"));
    write_file(dir / "notes.md", "bad \xff utf8");
    write_back_memory(db, m);
    EXPECT_EQ(file(), "bad \xff utf8");
    EXPECT_TRUE(events().empty());
}

TEST_F(WriteBackTest, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
    Memory m = imported("---\nname: a\n---\nb");
    fs::path victim = root / "victim.txt";
    write_file(victim, "precious");
    fs::create_symlink(victim, dir / "notes.md.noverra-tmp");
    m.body = "new";
    write_back_memory(db, m);
    // The link has to be removed rather than opened for writing, or "new" would land in
    // victim.txt.
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(file(), "---\ndescription: \"\"\nname: a\ntype: project\n---\n\nnew\n");
    // symlink_status looks at the name itself, so even a dangling link left behind would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "notes.md.noverra-tmp")));
    // A stale temporary file from an earlier failed write is replaced as well.
    write_file(dir / "notes.md.noverra-tmp", "stale");
    m.body = "newer";
    write_back_memory(db, m);
    EXPECT_EQ(file(), "---\ndescription: \"\"\nname: a\ntype: project\n---\n\nnewer\n");
    EXPECT_EQ(events(), (std::vector<std::string>{"written_back|", "written_back|"}));
}

TEST_F(WriteBackTest, AFailedWriteIsRecordedAndChangesNothing) {
    Memory m = imported("---\nname: a\n---\nb");
    auto hash = *db.query_text("SELECT source_hash FROM memories WHERE id = ?1", m.id);
    // Something that cannot be removed sits at the temporary name.
    write_file(dir / "notes.md.noverra-tmp" / "inside", "x");
    m.body = "new";
    write_back_memory(db, m);
    EXPECT_EQ(file(), "---\nname: a\n---\nb");
    // The hash must keep describing the text that is still on disk; a new hash would make the
    // untouched file look like an outside change.
    EXPECT_EQ(*db.query_text("SELECT source_hash FROM memories WHERE id = ?1", m.id), hash);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    // rfind with position 0 tests for a prefix. The system's own error text follows it and differs
    // between platforms, so it is left out of the comparison.
    EXPECT_EQ(ev[0].rfind("write_back_failed|removing the stale " + (dir / "notes.md.noverra-tmp").string() + ": ", 0), 0u)
        << ev[0];
}

}  // namespace
}  // namespace noverra::test
