#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/fixture.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> column_names(Database& db, const std::string& table) {
    auto st = db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->bind(1, table).ok());
    std::vector<std::string> out;
    while (*st->step()) out.push_back(*st->get_text(0));
    return out;
}

// Leaves out SQLite's own objects and sorts by name, so expected lists must be alphabetical.
std::vector<std::string> schema_names(Database& db, const std::string& type) {
    auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
    EXPECT_TRUE(st->bind(1, type).ok());
    std::vector<std::string> out;
    while (*st->step()) out.push_back(*st->get_text(0));
    return out;
}

// Brings a raw database to `version` by running the first scripts by hand.
void build_version(const fs::path& dir, int64_t version) {
    fs::create_directories(dir);
    auto db = Database::open((dir / "mnem.db").string());
    ASSERT_TRUE(db.ok());
    // Script v takes the database from version v to v + 1, so version 4 means scripts 0 to 3. The
    // version number is written last and tells open_database where to go on.
    for (int64_t v = 0; v < version; ++v) ASSERT_TRUE(db->exec(MIGRATIONS[v]).ok()) << v;
    ASSERT_TRUE(db->exec("PRAGMA user_version = " + std::to_string(version)).ok());
}

class DbOpenTest : public NoverraTest {};

TEST_F(DbOpenTest, NewFolderGetsFullSchemaAtVersion13) {
    fs::path dir = root / "a/b/c";
    auto db = open_database(dir);
    ASSERT_TRUE(db.ok()) << db.error().full_form();
    EXPECT_TRUE(fs::exists(dir / "mnem.db"));
    // The number is written out here and in several tests below. A new migration script means
    // raising it there and extending the lists of columns, indexes and triggers.
    EXPECT_EQ(*read_schema_version(*db), 13);
    // The journal mode is stored in the file, but foreign keys are a setting of the connection and
    // have to be switched on at every open. The cascades on deleting a project depend on it.
    EXPECT_EQ(*db->query_text("PRAGMA journal_mode"), std::optional<std::string>("wal"));
    EXPECT_EQ(*db->query_int("PRAGMA foreign_keys"), std::optional<int64_t>(1));

    EXPECT_EQ(column_names(*db, "sessions"),
              (std::vector<std::string>{"id", "project_id", "started_at", "ended_at", "end_reason",
                                        "briefing_tokens", "title", "first_prompt", "cwd", "last_active_at",
                                        "transcript_path", "transcript_mark", "claude_pid", "turns",
                                        "ideas_nudged_turn", "catch_up_at", "catch_up_tries", "ideas_asked_at",
                                        "hidden_at"}));
    EXPECT_EQ(column_names(*db, "memories"),
              (std::vector<std::string>{"seq", "id", "name", "description", "body", "type", "scope", "topic",
                                        "project_id", "status", "author", "origin_session", "source_path",
                                        "source_hash", "created_at", "updated_at", "use_count", "last_used_at",
                                        "hidden_status"}));
    EXPECT_EQ(column_names(*db, "projects"),
              (std::vector<std::string>{"id", "root", "name", "private", "created_at", "last_seen_at", "hidden_at"}));

    // Tables are checked for presence, not as a complete list, because the full-text table brings
    // helper tables of its own. Indexes and triggers are compared in full.
    auto tables = schema_names(*db, "table");
    for (const char* t : {"projects", "project_topics", "native_dirs", "memories", "memory_versions", "sessions",
                          "events", "settings", "dismissed_suggestions", "project_links", "memory_shares",
                          "sync_state", "sync_dirty", "usage_files", "usage_daily", "project_groups", "memories_fts"})
        EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end()) << t;
    // An early script creates this table and a later one replaces it with project_links.
    EXPECT_EQ(std::find(tables.begin(), tables.end(), "session_links"), tables.end());

    EXPECT_EQ(schema_names(*db, "index"),
              (std::vector<std::string>{"memories_origin", "memories_project", "memories_scope",
                                        "memory_shares_project", "project_links_b", "sessions_project",
                                        "usage_daily_day", "usage_files_session"}));
    EXPECT_EQ(schema_names(*db, "trigger"),
              (std::vector<std::string>{"memories_ad", "memories_ai", "memories_au", "sync_chat_ai", "sync_chat_au",
                                        "sync_link_ad", "sync_link_ai", "sync_mem_ad", "sync_mem_ai", "sync_mem_au",
                                        "sync_proj_ai", "sync_proj_au", "sync_share_ad", "sync_share_ai",
                                        "sync_topic_ad", "sync_topic_ai"}));
}

TEST_F(DbOpenTest, NoverraHomeDecidesTheFolder) {
    EXPECT_EQ(data_dir(), data);
    ASSERT_TRUE(open_database(data_dir()).ok());
    EXPECT_TRUE(fs::exists(data / "mnem.db"));
    // With the variable set, nothing may be created in the user's own data folder.
    EXPECT_FALSE(fs::exists(home / ".local"));
}

TEST_F(DbOpenTest, DataDirFallsBackToTheUserDataFolder) {
    unsetenv("NOVERRA_HOME");
    EXPECT_EQ(data_dir(), home / ".local/share/Noverra");
    setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    EXPECT_EQ(data_dir(), root / "xdg/Noverra");
    // A variable that is set but empty still counts as set. It gives an empty path instead of the
    // fallback.
    setenv("NOVERRA_HOME", "", 1);
    EXPECT_EQ(data_dir(), fs::path(""));
}

TEST_F(DbOpenTest, FolderThatCannotBeCreatedNamesIt) {
    // A plain file stands where a parent folder is needed, so creating the folder must fail. The
    // error chain then has two entries: the context naming the folder and the cause below it.
    write_file(root / "file", "x");
    auto db = open_database(root / "file/sub");
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().short_form(), "creating " + (root / "file/sub").string());
    EXPECT_EQ(db.error().chain.size(), 2u);
}

TEST_F(DbOpenTest, ReopenChangesNothing) {
    ASSERT_TRUE(open_database(data).ok());
    // The first connection was a temporary and is closed by now, so its writes are done. Any write
    // by the second open would move this time.
    auto before = fs::last_write_time(data / "mnem.db");
    auto db = open_database(data);
    ASSERT_TRUE(db.ok());
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(*read_schema_version(*db), 13);
    EXPECT_EQ(fs::last_write_time(data / "mnem.db"), before);
}

TEST_F(DbOpenTest, OldVersionRunsOnlyMissingScripts) {
    // Leaves scripts 4 to 12 for open_database to run.
    build_version(data, 4);
    {
        // A marker that script 0 would fail on if it ran again (the table exists).
        auto raw = Database::open((data / "mnem.db").string());
        ASSERT_TRUE(raw->exec("INSERT INTO projects (root, name, created_at) VALUES ('/p', 'p', 'x')").ok());
    }
    auto db = open_database(data);
    ASSERT_TRUE(db.ok()) << db.error().full_form();
    EXPECT_EQ(*read_schema_version(*db), 13);
    // The project added at version 4 is still there, so the later scripts kept the existing data.
    EXPECT_EQ(*db->query_int("SELECT COUNT(*) FROM projects"), std::optional<int64_t>(1));
}

TEST_F(DbOpenTest, NewerVersionIsUsedUntouched) {
    fs::create_directories(data);
    {
        auto raw = Database::open((data / "mnem.db").string());
        // Version 20 is above the 13 this program knows. No script may run and the number must not
        // be lowered, so the one table stays alone.
        ASSERT_TRUE(raw->exec("CREATE TABLE other (x); PRAGMA user_version = 20").ok());
    }
    auto db = open_database(data);
    ASSERT_TRUE(db.ok()) << db.error().full_form();
    EXPECT_EQ(*read_schema_version(*db), 20);
    EXPECT_EQ(schema_names(*db, "table"), std::vector<std::string>{"other"});
}

TEST_F(DbOpenTest, ChatLinksBecomeProjectLinks) {
    // The data has to go in at version 3, when session_links exists and has not yet been turned
    // into project links.
    build_version(data, 2);
    {
        auto raw = Database::open((data / "mnem.db").string());
        ASSERT_TRUE(raw->exec(MIGRATIONS[2]).ok());
        ASSERT_TRUE(raw->exec(R"sql(
            PRAGMA user_version = 3;
            INSERT INTO projects (id, root, name, created_at) VALUES (1, '/a', 'a', 't'), (2, '/b', 'b', 't');
            INSERT INTO sessions (id, project_id, started_at) VALUES ('s1', 2, 't'), ('s2', 1, 't'), ('s3', 1, 't'), ('s4', NULL, 't');
            INSERT INTO session_links (a, b, created_at) VALUES ('s1', 's2', 'first'), ('s1', 's3', 'second'),
                                                               ('s2', 's3', 'same'), ('s1', 's4', 'none');
        )sql").ok());
    }
    auto db = open_database(data);
    ASSERT_TRUE(db.ok()) << db.error().full_form();
    // Chat s1 belongs to project 2, s2 and s3 to project 1, and s4 to none. s1-s2 gives the pair
    // (1, 2), smaller id first. s1-s3 gives the same pair and is dropped in favour of the earlier
    // one. s2-s3 would link project 1 to itself, and s1-s4 has no second project. One row is left,
    // with the time 'first'.
    auto st = db->prepare("SELECT a, b, created_at FROM project_links");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->get_int(0), 1);
    EXPECT_EQ(*st->get_int(1), 2);
    EXPECT_EQ(*st->get_text(2), "first");
    EXPECT_FALSE(*st->step());
    auto tables = schema_names(*db, "table");
    EXPECT_EQ(std::find(tables.begin(), tables.end(), "session_links"), tables.end());
}

TEST_F(DbOpenTest, FailedCommitLeavesNoOpenTransaction) {
    // In rollback-journal mode a COMMIT waits for readers to go; with one holding
    // its read lock, the COMMIT fails busy and must not leave the writer inside
    // its transaction.
    fs::create_directories(data);
    std::string path = (data / "plain.db").string();
    auto writer = Database::open(path);
    auto reader = Database::open(path);
    ASSERT_TRUE(writer->exec("CREATE TABLE t (x)").ok());
    ASSERT_TRUE(reader->exec("BEGIN").ok());
    // A plain BEGIN takes no lock yet. This read is what makes the reader hold its shared lock
    // until its own COMMIT.
    ASSERT_TRUE(reader->query_int("SELECT COUNT(*) FROM t").ok());
    ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)").ok());
    Status st = commit_or_rollback(*writer);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().sqlite_primary(), SQLITE_BUSY);
    EXPECT_FALSE(writer->in_transaction());
    ASSERT_TRUE(reader->exec("COMMIT").ok());
    // The reader sees no row, so the insert was rolled back and is not waiting to be committed
    // later.
    EXPECT_EQ(*reader->query_int("SELECT COUNT(*) FROM t"), std::optional<int64_t>(0));
}

// A connection's setting changed for a scope holds inside it and is back at
// its end; inside a transaction, or when the current value is to be kept,
// nothing changes at all.
TEST_F(DbOpenTest, ScopedPragmaSetsForTheScopeAndPutsTheOldValueBack) {
    auto db = open_database(data);
    ASSERT_TRUE(db.ok()) << db.error().full_form();
    struct Case {
        const char* name;
        int64_t before, wanted;
        bool (*keep)(int64_t);
        bool in_transaction;
        int64_t inside;
    };
    // The first case goes from 2 to 1 and back to 2. In the second, the current 0 is already at or
    // below 1, so it stays 0 and is not raised. The third asks for the same change as the first
    // but inside a transaction, so it stays 2. The last two repeat the change and the keep with
    // negative values.
    const Case cases[] = {
        {"synchronous", 2, 1, nullptr, false, 1},
        {"synchronous", 0, 1, [](int64_t v) { return v <= 1; }, false, 0},
        {"synchronous", 2, 1, nullptr, true, 2},
        {"cache_size", -2000, -500, nullptr, false, -500},
        {"cache_size", -2000, -500, [](int64_t v) { return v == -2000; }, false, -2000},
    };
    for (const Case& c : cases) {
        std::string pragma = "PRAGMA ";
        pragma += c.name;
        std::string set = pragma;
        set += " = ";
        set += std::to_string(c.before);
        ASSERT_TRUE(db->exec(set).ok());
        if (c.in_transaction) {
            ASSERT_TRUE(db->exec("BEGIN").ok());
        }
        {
            ScopedPragma scope(*db, c.name, c.wanted, c.keep);
            EXPECT_EQ(*db->query_int(pragma), std::optional<int64_t>(c.inside)) << pragma << " " << c.before;
        }
        // Read after the inner block has ended the scope, but before the COMMIT, so the
        // transaction case is checked while still open.
        EXPECT_EQ(*db->query_int(pragma), std::optional<int64_t>(c.before)) << pragma << " " << c.before;
        if (c.in_transaction) {
            ASSERT_TRUE(db->exec("COMMIT").ok());
        }
    }
}

// Only a write-ahead-logged connection that waits for the disk is relaxed.
TEST_F(DbOpenTest, RelaxedSyncOnlyLowersAFullSyncOfALoggedStore) {
    auto logged = open_database(data);
    ASSERT_TRUE(logged.ok()) << logged.error().full_form();
    // Set explicitly, so the test does not depend on the level open_database chooses. In the
    // numbers read back, 2 is FULL and 1 is NORMAL.
    ASSERT_TRUE(logged->exec("PRAGMA synchronous = FULL").ok());
    {
        RelaxedSync relaxed(*logged);
        EXPECT_EQ(*logged->query_int("PRAGMA synchronous"), std::optional<int64_t>(1));
    }
    EXPECT_EQ(*logged->query_int("PRAGMA synchronous"), std::optional<int64_t>(2));

    // Opened without open_database, so this file stays in rollback-journal mode. There a lower
    // level risks more than the last commits, which is why it has to remain at 2.
    auto plain = Database::open((root / "plain.db").string());
    ASSERT_TRUE(plain.ok());
    ASSERT_TRUE(plain->exec("PRAGMA synchronous = FULL").ok());
    RelaxedSync relaxed(*plain);
    EXPECT_EQ(*plain->query_int("PRAGMA synchronous"), std::optional<int64_t>(2));
}

// A read-only connection reads the store and refuses to write it; it never
// makes a file that is not there.
TEST_F(DbOpenTest, ReadOnlyOpenReadsButNeverWrites) {
    // Creates the file first, since a read-only connection cannot create it.
    ASSERT_TRUE(open_database(data).ok());
    auto reader = Database::open_read_only((data / "mnem.db").string());
    ASSERT_TRUE(reader.ok()) << reader.error().full_form();
    EXPECT_EQ(*read_schema_version(*reader), SCHEMA_VERSION);
    Status write = reader->exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().sqlite_primary(), SQLITE_READONLY);

    auto missing = Database::open_read_only((root / "none.db").string());
    EXPECT_FALSE(missing.ok());
    // An ordinary open would have left an empty database here, so the failed call must not have
    // created the file.
    EXPECT_FALSE(fs::exists(root / "none.db"));
}

// A mapped reader reads the store through a mapping of the size asked for,
// refuses to write, and waits for another connection's lock instead of failing
// at once.
TEST_F(DbOpenTest, MappedReaderReadsMappedAndWaitsForALock) {
    ASSERT_TRUE(open_database(data).ok());
    const std::string file = (data / "mnem.db").string();
    auto reader = open_mapped_reader(file, 1 << 20);
    ASSERT_TRUE(reader.ok()) << reader.error().full_form();
    EXPECT_EQ(*reader->query_int("PRAGMA mmap_size"), std::optional<int64_t>(1 << 20));
    EXPECT_EQ(*read_schema_version(*reader), SCHEMA_VERSION);
    Status write = reader->exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().sqlite_primary(), SQLITE_READONLY);
    EXPECT_FALSE(open_mapped_reader((root / "none.db").string(), 1 << 20).ok());
    EXPECT_FALSE(fs::exists(root / "none.db"));

    // Out of the write-ahead log, a writer's exclusive lock keeps readers out.
    const std::string plain = (root / "plain.db").string();
    auto holder = Database::open(plain);
    ASSERT_TRUE(holder->exec("CREATE TABLE t (x); INSERT INTO t VALUES (7)").ok());
    // Opened while the file is still free. The lock is taken afterwards, so it is the query that
    // has to wait, not the open.
    auto waiting = open_mapped_reader(plain, 1 << 20);
    ASSERT_TRUE(waiting.ok()) << waiting.error().full_form();
    ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES (8)").ok());
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)holder->exec("COMMIT");
    });
    auto count = waiting->query_int("SELECT count(*) FROM t");
    release.join();
    ASSERT_TRUE(count.ok()) << count.error().full_form();
    // The count can run only after the COMMIT, so it sees both rows, 7 and 8. Failing at once
    // would have given an error.
    EXPECT_EQ(*count, std::optional<int64_t>(2));
}

TEST_F(DbOpenTest, WriteLockHeldLongerThanTheBusyTimeoutIsWaitedOut) {
    // An old version makes open_database write, because it has scripts to run. With a current
    // store the held lock might not matter.
    build_version(data, 4);
    auto holder = Database::open((data / "mnem.db").string());
    ASSERT_TRUE(holder->exec("PRAGMA journal_mode = WAL; BEGIN IMMEDIATE").ok());
    std::thread release([&] {
        // Holds the lock 1.5 seconds longer than one statement waits, so open_database succeeds
        // only if it tries again after a busy failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(BUSY_TIMEOUT_MS + 1500));
        (void)holder->exec("ROLLBACK");
    });
    auto db = open_database(data);
    release.join();
    ASSERT_TRUE(db.ok()) << db.error().full_form();
    EXPECT_EQ(*read_schema_version(*db), 13);
}

// With many processes writing, the lock is free only in short gaps between their
// commits; a statement that has waited a while must still see such a gap.
TEST_F(DbOpenTest, AWaitingStatementTakesTheLockInAShortGap) {
    auto db = open_database(data);
    ASSERT_TRUE(db.ok()) << db.error().full_form();
    auto holder = open_database(data);
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> written{false};
    // Written by the thread and read after the join, so it needs no lock. The flag above is atomic
    // because both threads use it while running.
    Clock::time_point retaken;
    std::thread other([&] {
        // By now the statement has been waiting for most of a second. A waiter whose pauses have
        // grown to 100 ms could sleep right through the 40 ms gap that follows.
        std::this_thread::sleep_for(std::chrono::milliseconds(840));
        (void)holder->exec("COMMIT");
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        // Taken again (after the waiter's write, if it got in): the gap is over.
        (void)holder->exec("BEGIN IMMEDIATE");
        retaken = Clock::now();
        // If the write did not get in, the lock is held another 800 ms, so a late write ends
        // clearly after retaken. If it did, there is nothing left to wait for.
        bool in_gap = written;
        std::this_thread::sleep_for(std::chrono::milliseconds(in_gap ? 0 : 800));
        (void)holder->exec("COMMIT");
    });
    Status st = db->exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
    Clock::time_point done = Clock::now();
    written = true;
    other.join();
    ASSERT_TRUE(st.ok()) << st.error().full_form();
    EXPECT_LT(done, retaken) << "the write waited past a 40 ms gap in the other process's writes";
}

TEST_F(DbOpenTest, AStatementGivesUpAfterTheBusyTimeout) {
    auto db = open_database(data);
    ASSERT_TRUE(db.ok()) << db.error().full_form();
    auto holder = open_database(data);
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
    auto start = std::chrono::steady_clock::now();
    // A single statement on an open connection gives up, whereas open_database waits longer, as
    // the test with the 1.5 seconds shows.
    Status st = db->exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
    auto waited = std::chrono::steady_clock::now() - start;
    (void)holder->exec("ROLLBACK");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().short_form(), "database is locked");
    // The lower bound shows that the whole timeout was used. The upper one leaves room for a slow
    // machine but still catches a wait that does not end.
    EXPECT_GE(waited, std::chrono::milliseconds(BUSY_TIMEOUT_MS));
    EXPECT_LT(waited, std::chrono::milliseconds(BUSY_TIMEOUT_MS * 3));
}

TEST_F(DbOpenTest, ManyProcessesOpenOneFreshFolderAtOnce) {
    constexpr int kProcs = 16;
    // Sized before the threads start, so each one writes to its own slot and no lock is needed.
    std::vector<RunResult> results(kProcs);
    std::vector<std::thread> threads;
    for (int i = 0; i < kProcs; ++i)
        threads.emplace_back([&, i] { results[i] = noverra({"projects"}); });
    for (auto& t : threads) t.join();
    // All runs start on a folder without a store and may find it half set up by another. Each must
    // still succeed, print an empty list and leave its error output empty.
    for (const auto& r : results) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "[]\n");
        EXPECT_EQ(r.err, "");
    }
    auto db = open_db();
    EXPECT_EQ(*read_schema_version(db), 13);
    // Checks the file itself as well, since runs that print the right thing could still have left
    // a damaged database.
    EXPECT_EQ(*db.query_text("PRAGMA integrity_check"), std::optional<std::string>("ok"));
}

}  // namespace
}  // namespace noverra::test
