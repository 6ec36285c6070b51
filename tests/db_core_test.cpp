/*
 * Checks the basic layer of the store: timestamps and ids, settings, events, reading ideas,
 * version numbers, the marks that sync works from, and what deleting a project takes with it.
 * Tests that need a database share StoreCoreTest, which opens one after the base fixture is set
 * up. insert_memory puts rows straight into the table, so a test controls their ids and owners,
 * and the outcome is then read back through library functions or plain SQL. Much of what is
 * checked comes from the schema's own triggers and foreign keys, so a change to a migration can
 * break these tests without any C++ change.
 */
#include <regex>
#include <set>

#include "support/fixture.hpp"

namespace noverra::test {
namespace {

class StoreCoreTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
    }
    Database db;
};

TEST(Clock, TimestampDropsTheFraction) {
    // 1735787045 is 97445 seconds past the start of 2025: one day (86400), three hours (10800),
    // four minutes and five seconds.
    EXPECT_EQ(format_timestamp(1735787045), "2025-01-02T03:04:05Z");
    EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00Z");
    std::string now = now_timestamp();
    // regex_match must cover the whole string, so a fraction of a second or an offset in place of
    // Z would fail.
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
}

TEST(Clock, UuidIsVersion7AndTimeOrdered) {
    std::string a = uuid_v7_hex();
    ASSERT_EQ(a.size(), 32u);
    // The id has no dashes, so digit 12 is the version and digit 16 carries the variant. The
    // variant's top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(a[12], '7');
    EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos);
    // The first 12 hex digits are 48 bits of Unix time in milliseconds. The clock is read again
    // afterwards, hence the tolerance of a second.
    int64_t ms = std::stoll(a.substr(0, 12), nullptr, 16);
    EXPECT_LE(std::llabs(ms - now_unix_ms()), 1000);
}

TEST_F(StoreCoreTest, NewMemoryIdsAreWellFormedAndFree) {
    std::set<std::string> seen;
    // The ids are not stored in between, so it is the set that shows them to be distinct, not a
    // lookup in the table.
    for (int i = 0; i < 200; ++i) {
        auto id = new_memory_id(db);
        ASSERT_TRUE(id.ok());
        EXPECT_TRUE(std::regex_match(*id, std::regex("m[0-9a-f]{8}"))) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST_F(StoreCoreTest, SettingsUpsertAndMissingKey) {
    // The star unwraps the Result. A missing key is a success that holds no value, not an error.
    EXPECT_EQ(*get_setting(db, "auto_ideas"), std::nullopt);
    ASSERT_TRUE(set_setting(db, "k", "one").ok());
    ASSERT_TRUE(set_setting(db, "k", "two").ok());
    EXPECT_EQ(*get_setting(db, "k"), std::optional<std::string>("two"));
    // Two writes of "k" leave one row. This has to be counted before "empty" is added below.
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM settings"), std::optional<int64_t>(1));
    ASSERT_TRUE(set_setting(db, "empty", "").ok());
    // A stored empty string stays apart from a missing key.
    EXPECT_EQ(*get_setting(db, "empty"), std::optional<std::string>(""));
}

TEST_F(StoreCoreTest, EventsAppendWithNullsForMissingFields) {
    ASSERT_TRUE(log_event(db, "briefing").ok());
    // Neither idea m00000001 nor project 7 has a row here, and the event is still accepted. The
    // log does not depend on what it names.
    ASSERT_TRUE(log_event(db, "created", {"m00000001", 7, "s1", "detail"}).ok());
    auto st = db.prepare("SELECT id, kind, memory_id, project_id, session_id, detail FROM events ORDER BY id");
    ASSERT_TRUE(*st->step());
    int64_t first = *st->get_int(0);
    EXPECT_EQ(*st->get_text(1), "briefing");
    for (int c = 2; c <= 5; ++c) EXPECT_TRUE(st->is_null(c));
    ASSERT_TRUE(*st->step());
    EXPECT_GT(*st->get_int(0), first);
    EXPECT_EQ(*st->get_text(2), "m00000001");
    EXPECT_EQ(*st->get_int(3), 7);
    EXPECT_EQ(*st->get_text(4), "s1");
    EXPECT_EQ(*st->get_text(5), "detail");
}

TEST(ErrorForms, ShortAndFull) {
    // Context goes in front of the cause. The short form shows just the outermost text, and the
    // full form joins the chain with ": ".
    Error e = Error("Permission denied").context("creating /x");
    EXPECT_EQ(e.short_form(), "creating /x");
    EXPECT_EQ(e.full_form(), "creating /x: Permission denied");
}

// Parameters are bound by number, so ?3 standing before ?2 in the SQL is fine: project is ?2 and
// desc is ?3. The status is left to the schema's default, "new". The scope is 'project' even when
// no project is passed, which the schema accepts.
void insert_memory(Database& db, const std::string& id, std::optional<int64_t> project, const std::string& desc = "d") {
    ASSERT_TRUE(db.execute("INSERT INTO memories (id, name, description, body, type, scope, project_id, author, "
                           "created_at, updated_at) VALUES (?1, 'n', ?3, 'b', 'user', 'project', ?2, 'claude', "
                           "'2025-01-01T00:00:00Z', '2025-01-02T00:00:00Z')",
                           id, project, desc)
                    .ok());
}

TEST_F(StoreCoreTest, MemoryReadsItsProjectAndLosesItWithTheProject) {
    auto pid = ensure_project(db, "/work/app");
    insert_memory(db, "m00000001", *pid, "");
    auto m = get_memory(db, "m00000001");
    ASSERT_TRUE(m.ok() && m->has_value());
    EXPECT_EQ((*m)->project_name, std::optional<std::string>("app"));
    EXPECT_EQ((*m)->description, "");
    EXPECT_EQ((*m)->status, "new");
    EXPECT_EQ((*m)->use_count, 0);
    // The foreign key clears project_id instead of deleting the idea. The project name goes too,
    // so both fields read as empty afterwards.
    ASSERT_TRUE(db.execute("DELETE FROM projects WHERE id = ?1", *pid).ok());
    m = get_memory(db, "m00000001");
    EXPECT_EQ((*m)->project_id, std::nullopt);
    EXPECT_EQ((*m)->project_name, std::nullopt);
    EXPECT_EQ(*get_memory(db, "m99999999"), std::nullopt);
}

TEST_F(StoreCoreTest, MemoryRowOfTheWrongTypeFailsTheWholeList) {
    insert_memory(db, "m00000001", std::nullopt);
    insert_memory(db, "m00000002", std::nullopt);
    // SQLite keeps text that is not a number as text even in an integer column, so this update
    // succeeds and the bad type shows up only on reading. The first row is good, yet the whole
    // query fails and the error names the column.
    ASSERT_TRUE(db.exec("UPDATE memories SET use_count = 'many' WHERE id = 'm00000002'").ok());
    auto list = query_memories(db, "SELECT " NOVERRA_MEMORY_COLUMNS NOVERRA_MEMORY_FROM " ORDER BY m.seq");
    ASSERT_FALSE(list.ok());
    EXPECT_NE(list.error().short_form().find("use_count"), std::string::npos);
}

TEST_F(StoreCoreTest, VersionsCountPerIdea) {
    insert_memory(db, "m00000001", std::nullopt);
    insert_memory(db, "m00000002", std::nullopt);
    // The first star unwraps the Result and the second the optional, so the row must exist.
    auto a = **get_memory(db, "m00000001");
    auto b = **get_memory(db, "m00000002");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(add_memory_version(db, a, "user").ok());
    ASSERT_TRUE(add_memory_version(db, b, "claude").ok());
    EXPECT_EQ(*db.query_int("SELECT MAX(version) FROM memory_versions WHERE memory_id = 'm00000001'"),
              std::optional<int64_t>(3));
    EXPECT_EQ(*db.query_text("SELECT changed_by FROM memory_versions WHERE memory_id = 'm00000002' AND version = 1"),
              std::optional<std::string>("claude"));
    // A copy of a real idea under an id without a row: a version cannot be stored for an idea that
    // does not exist.
    Memory ghost = a;
    ghost.id = "m0000dead";
    EXPECT_FALSE(add_memory_version(db, ghost, "user").ok());
}

TEST_F(StoreCoreTest, SyncMarksFollowSyncedColumnsOnly) {
    insert_memory(db, "m00000001", std::nullopt);
    auto mark = [&] { return *db.query_int("SELECT at FROM sync_dirty WHERE kind = 'memory' AND ref = 'm00000001'"); };
    ASSERT_TRUE(mark().has_value());
    // Setting the mark to 1 gives a known old value. Still 1 means no trigger touched it, and
    // anything larger means it was marked again.
    ASSERT_TRUE(db.exec("UPDATE sync_dirty SET at = 1").ok());
    ASSERT_TRUE(db.exec("UPDATE memories SET use_count = 3, last_used_at = 'x'").ok());
    EXPECT_EQ(mark(), std::optional<int64_t>(1));
    ASSERT_TRUE(db.exec("UPDATE memories SET body = 'new words'").ok());
    EXPECT_GT(*mark(), 1);
    // The text index follows the body. 'b' was the whole old body and occurs in no other text of
    // the row, so it must no longer match.
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'words'"),
              std::optional<int64_t>(1));
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'b'"),
              std::optional<int64_t>(0));
}

TEST_F(StoreCoreTest, UpsertOfAMarkedChatSucceeds) {
    const char* upsert =
        "INSERT INTO sessions (id, started_at, title) VALUES ('s1', 't', ?1) "
        "ON CONFLICT(id) DO UPDATE SET title = excluded.title";
    ASSERT_TRUE(db.execute(upsert, "one").ok());
    ASSERT_TRUE(db.exec("UPDATE sync_dirty SET at = 1").ok());
    // This run takes the DO UPDATE branch while a mark for 's1' already exists. The trigger has to
    // refresh that mark without making the upsert fail.
    ASSERT_TRUE(db.execute(upsert, "two").ok());
    EXPECT_GT(*db.query_int("SELECT at FROM sync_dirty WHERE kind = 'chat' AND ref = 's1'"), 1);
}

TEST_F(StoreCoreTest, DeletingAProjectCascadesAndKeepsEvents) {
    auto a = *ensure_project(db, "/a");
    auto b = *ensure_project(db, "/b");
    insert_memory(db, "m00000001", a);
    ASSERT_TRUE(add_project_topics(db, a, {"web"}).ok());
    ASSERT_TRUE(db.execute("INSERT INTO project_links (a, b, created_at) VALUES (?1, ?2, 't')", a, b).ok());
    ASSERT_TRUE(db.execute("INSERT INTO memory_shares (memory_id, project_id, created_at) VALUES ('m00000001', ?1, 't')", b).ok());
    ASSERT_TRUE(db.execute("INSERT INTO sessions (id, project_id, started_at) VALUES ('s', ?1, 't')", a).ok());
    ASSERT_TRUE(db.execute("INSERT INTO native_dirs (dir, project_id) VALUES ('/n', ?1)", a).ok());
    ASSERT_TRUE(log_event(db, "created", {.project_id = a}).ok());
    // The link is already stored as (a, b). Refusing the reverse keeps one link from being stored
    // twice.
    EXPECT_FALSE(db.execute("INSERT INTO project_links (a, b, created_at) VALUES (?1, ?2, 't')", b, a).ok());

    // Topics and links go with the project. The idea, the chat and the folder stay without a
    // project, and the event is kept.
    ASSERT_TRUE(db.execute("DELETE FROM projects WHERE id = ?1", a).ok());
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM project_topics"), std::optional<int64_t>(0));
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM project_links"), std::optional<int64_t>(0));
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM memories WHERE project_id IS NULL"), std::optional<int64_t>(1));
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM sessions WHERE project_id IS NULL"), std::optional<int64_t>(1));
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM native_dirs WHERE project_id IS NULL"), std::optional<int64_t>(1));
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM events"), std::optional<int64_t>(1));
    // The idea outlived its project, so its share is tied to b alone now and goes when b does.
    ASSERT_TRUE(db.execute("DELETE FROM projects WHERE id = ?1", b).ok());
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM memory_shares"), std::optional<int64_t>(0));
}

}  // namespace
}  // namespace noverra::test
