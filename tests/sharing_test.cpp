/*
 * Checks share_memories and chat_memories on a SQLite store: which ideas may be shared, what is
 * written for each new share, and that a refused or failed call leaves neither rows nor an open
 * transaction. The tests seed ideas through one helper, then share through another that reduces
 * the result to pairs of idea and project. SetUp adds a public and a private project to those of
 * the base fixture.
 */
#include "support/store_fixture.hpp"

namespace noverra::test {
namespace {

using Pairs = std::vector<std::pair<std::string, int64_t>>;

class SharingTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // web is created before secret, and SharesIntoEachTargetOnce relies on the resulting id:
        // its query names api and web by the numbers 2 and 3.
        web = *ensure_project(db, "/work/web");
        secret = *ensure_project(db, "/work/secret");
        ASSERT_TRUE(db.execute("UPDATE projects SET private = 1 WHERE id = ?1", secret).ok());
    }
    void idea(const std::string& id, std::optional<int64_t> project, const std::string& status,
              const std::string& scope = "project", const std::optional<std::string>& session = std::nullopt,
              const std::string& created_at = "2025-01-01T00:00:00Z") {
        seed_idea(db, {.id = id, .scope = scope, .project_id = project, .status = status, .origin_session = session,
                       .created_at = created_at, .updated_at = created_at});
    }
    Result<Pairs> share(const std::vector<std::string>& ids, const std::vector<int64_t>& targets) {
        NV_TRY_ASSIGN(auto added, share_memories(db, ids, targets));
        Pairs out;
        for (const auto& s : added) out.emplace_back(s.memory_id, s.project_id);
        return out;
    }
    // Each refusal is also checked to have closed its transaction, so callers compare only the
    // text. An unexpected success gives an empty string, which matches none of the expected
    // messages.
    std::string error_of(const std::vector<std::string>& ids, const std::vector<int64_t>& targets) {
        auto r = share(ids, targets);
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(db.in_transaction());
        return r.ok() ? "" : r.error().full_form();
    }
    // A query that yields no value counts as -1, so it cannot pass for an expected 0.
    int64_t count(const char* sql) { return db.query_int(sql)->value_or(-1); }
    int64_t web = 0, secret = 0;
};

TEST_F(SharingTest, SharesIntoEachTargetOnce) {
    idea("ma", app, "reviewed");
    auto r = share({"ma"}, {api, web});
    ASSERT_TRUE(r.ok()) << r.error().full_form();
    EXPECT_EQ(*r, (Pairs{{"ma", api}, {"ma", web}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_shares"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'shared' AND memory_id = 'ma' AND session_id IS NULL"
                    " AND detail IS NULL AND project_id IN (2, 3)"),
              2);
    EXPECT_FALSE(db.in_transaction());

    // The same call again finds both shares in place: it succeeds with an empty list and writes no
    // second event.
    auto again = share({"ma"}, {api, web});
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 2);

    // The idea itself is not touched.
    auto m = get_memory(db, "ma");
    EXPECT_EQ((*m)->status, "reviewed");
    EXPECT_EQ((*m)->updated_at, "2025-01-01T00:00:00Z");
}

TEST_F(SharingTest, OwnProjectIsSkippedSilently) {
    idea("ma", app, "pinned", "topic");
    EXPECT_EQ(*share({"ma"}, {app, api}), (Pairs{{"ma", api}}));
    EXPECT_EQ(*share({"ma"}, {app}), Pairs{});
}

TEST_F(SharingTest, IdeaWithoutProjectGoesAnywhereAndTargetsMayBePrivateOrRemoved) {
    idea("ma", std::nullopt, "reviewed");
    ASSERT_TRUE(db.execute("UPDATE projects SET hidden_at = 't' WHERE id = ?1", web).ok());
    EXPECT_EQ(*share({"ma"}, {secret, web}), (Pairs{{"ma", secret}, {"ma", web}}));
}

TEST_F(SharingTest, RefusalsInOrder) {
    // Three ideas break two rules at once, which fixes the order of the checks: mgone is archived
    // and global yet is refused as discarded, mnew is new and global yet must be accepted first,
    // and mglob is global in a private project yet is refused as global.
    idea("mgone", app, "archived", "global");
    idea("mnew", app, "new", "global");
    idea("mglob", secret, "pinned", "global");
    idea("mpriv", secret, "pinned");
    struct Case {
        std::string id, want;
    };
    const Case cases[] = {
        {"mgone", "a discarded idea cannot be shared"},
        {"mnew", "accept the idea before sharing it"},
        {"mglob", "this idea is global: it already reaches every project"},
        {"mpriv", "an idea of a private project cannot be shared: make the project shared first"},
        {"mmissing", "memory mmissing not found"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of({c.id}, {api}), c.want);
        // The checks run even without targets.
        EXPECT_EQ(error_of({c.id}, {}), c.want);
    }
}

TEST_F(SharingTest, OneRefusalUndoesTheWholeCall) {
    idea("ma", app, "reviewed");
    idea("mb", app, "new");
    // ma alone would be accepted and stands first, so its shares must not outlive the refusal of
    // mb.
    EXPECT_EQ(error_of({"ma", "mb"}, {api, web}), "accept the idea before sharing it");
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_shares"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(SharingTest, TargetsAreCheckedBeforeIdeas) {
    idea("ma", app, "reviewed");
    // Both the idea and a target are wrong here, and the project is the one reported.
    EXPECT_EQ(error_of({"mmissing"}, {api, 999}), "project 999 not found");
    EXPECT_EQ(error_of({"ma"}, {999, api}), "project 999 not found");
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_shares"), 0);
}

// A failed COMMIT leaves SQLite's transaction open; the call must close it, or every
// later write on the connection would stay uncommitted.
TEST_F(SharingTest, FailedCommitRollsBackAndClosesTheTransaction) {
    idea("ma", app, "reviewed");
    // The trigger adds a row that refers to a project that does not exist. The reference is
    // deferred, so the insert itself passes and SQLite objects only at COMMIT.
    ASSERT_TRUE(db.exec("CREATE TABLE dangling (p INTEGER REFERENCES projects(id) DEFERRABLE INITIALLY DEFERRED);"
                        "CREATE TEMP TRIGGER break_commit AFTER INSERT ON memory_shares"
                        " BEGIN INSERT INTO dangling VALUES (999999); END")
                    .ok());
    auto r = share({"ma"}, {api});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().sqlite_code, 787) << r.error().full_form();  // SQLITE_CONSTRAINT_FOREIGNKEY
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_shares"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
    ASSERT_TRUE(db.exec("DROP TRIGGER break_commit").ok());
    // Had the first share survived, this call would return an empty list, as repeats do.
    EXPECT_EQ(*share({"ma"}, {api}), (Pairs{{"ma", api}}));
}

TEST_F(SharingTest, ChatMemoriesPinnedFirstThenOldestFirst) {
    idea("mr1", app, "reviewed", "project", "chat", "2025-01-01T00:00:00Z");
    idea("mr2", app, "new", "project", "chat", "2025-01-02T00:00:00Z");
    idea("mpin", app, "pinned", "project", "chat", "2025-01-03T00:00:00Z");
    // mgone and mother are the oldest, so a missing filter on status or session would list them
    // ahead of mr1.
    idea("mgone", app, "archived", "project", "chat", "2024-01-01T00:00:00Z");
    idea("mother", app, "reviewed", "project", "other", "2024-01-01T00:00:00Z");
    auto r = chat_memories(db, "chat");
    ASSERT_TRUE(r.ok());
    std::vector<std::string> ids;
    for (const auto& m : *r) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"mpin", "mr1", "mr2"}));
    EXPECT_TRUE(chat_memories(db, "nobody")->empty());
}

}  // namespace
}  // namespace noverra::test
