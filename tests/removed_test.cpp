/*
 * Checks how removing and restoring chats and projects changes the ideas that belong to them.
 * Removal sets a mark on the chat or project, archives its live ideas and keeps their former
 * status in hidden_status; restoring clears the mark and gives the status back unless another
 * removal still holds the idea. Each change of a mark is logged as an event with the number of
 * ideas moved. The later tests make that event fail, or break the commit through it, and compare
 * the stored state before and after.
 */
#include "noverra/removed.hpp"

#include <functional>

#include "support/store_fixture.hpp"

namespace noverra::test {
namespace {

// One logged event without its memory id, which events() checks separately. The defaulted
// comparison lets a test compare whole lists at once.
struct EventRow {
    std::string kind;
    std::optional<int64_t> project_id;
    std::optional<std::string> session_id;
    std::optional<std::string> detail;
    bool operator==(const EventRow&) const = default;
};

// Lets a failed comparison print the rows in readable form, with "null" for missing values.
std::ostream& operator<<(std::ostream& os, const EventRow& e) {
    return os << e.kind << " p=" << (e.project_id ? std::to_string(*e.project_id) : "null")
              << " s=" << e.session_id.value_or("null") << " d=" << e.detail.value_or("null");
}

class RemovedTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        chat("c1", app);
        chat("c2", app);
    }
    // The chat starts with a request for ideas set, so a test can see whether an operation clears
    // it.
    void chat(const std::string& id, std::optional<int64_t> project) {
        ASSERT_TRUE(db.execute("INSERT INTO sessions (id, project_id, started_at, ideas_asked_at)"
                               " VALUES (?1, ?2, 't', 'asked')",
                               id, project)
                        .ok());
    }
    // The project and the chat of origin are independent: an idea may belong to another project
    // than the chat it came from, and several tests rely on that.
    void idea(const std::string& id, std::optional<int64_t> project, std::optional<std::string> session,
              const std::string& status, const std::string& scope = "project") {
        seed_idea(db, {.id = id, .scope = scope, .project_id = project, .status = status, .origin_session = session});
    }
    // "status/hidden_status" of an idea.
    std::string state(const std::string& id) {
        // Joining text with NULL gives NULL in SQL, so a missing hidden_status is shown as "-". A
        // failed query or an unknown id gives "?".
        auto st = db.query_text("SELECT status || '/' || COALESCE(hidden_status, '-') FROM memories WHERE id = ?1", id);
        return st.ok() && *st ? **st : "?";
    }
    std::vector<EventRow> events() {
        std::vector<EventRow> out;
        // Ordering by id gives the order of writing, so back() is the latest event.
        auto st = db.prepare("SELECT kind, project_id, session_id, detail, memory_id FROM events ORDER BY id");
        while (*st->step()) {
            // These events concern a chat or a project, so no row may name a single idea.
            EXPECT_TRUE(st->is_null(4));
            out.push_back({*st->get_text(0), *st->get_opt_int(1), *st->get_opt_text(2), *st->get_opt_text(3)});
        }
        return out;
    }
    // Expects a row for the key; an empty result means that the column itself is NULL.
    std::optional<std::string> column(const char* sql, const auto& key) {
        auto st = db.prepare(sql);
        EXPECT_TRUE(st->bind(1, key).ok());
        EXPECT_TRUE(*st->step());
        return *st->get_opt_text(0);
    }
};

TEST_F(RemovedTest, HideChatArchivesLiveNonGlobalIdeasOnce) {
    idea("mnew", app, "c1", "new");
    idea("mrev", app, "c1", "reviewed", "topic");
    // Belongs to another project, but came from c1. Hiding a chat goes by origin, so this idea is
    // archived as well.
    idea("mpin", api, "c1", "pinned");
    idea("mglob", app, "c1", "reviewed", "global");
    idea("mgone", app, "c1", "archived");
    idea("mother", app, "c2", "new");

    ASSERT_TRUE(hide_chat(db, "c1").ok());
    EXPECT_EQ(state("mnew"), "archived/new");
    EXPECT_EQ(state("mrev"), "archived/reviewed");
    EXPECT_EQ(state("mpin"), "archived/pinned");
    EXPECT_EQ(state("mglob"), "reviewed/-");
    // Already archived before the removal, so no former status is noted and a later restore has
    // nothing to give back.
    EXPECT_EQ(state("mgone"), "archived/-");
    EXPECT_EQ(state("mother"), "new/-");
    EXPECT_EQ(column("SELECT ideas_asked_at FROM sessions WHERE id = ?1", "c1"), std::nullopt);
    EXPECT_EQ(column("SELECT ideas_asked_at FROM sessions WHERE id = ?1", "c2"), "asked");
    EXPECT_TRUE(*is_chat_removed(db, "c1"));
    EXPECT_FALSE(*is_chat_removed(db, "c2"));
    // Counts mnew, mrev and mpin. The project in the event is that of the chat, not that of the
    // ideas.
    EXPECT_EQ(events(), (std::vector<EventRow>{{"chat_removed", app, "c1", "ideas=3"}}));

    // Again: the first removal time stays and nothing else happens.
    ASSERT_TRUE(db.execute("UPDATE sessions SET hidden_at = '2020-01-01T00:00:00Z' WHERE id = 'c1'").ok());
    ASSERT_TRUE(hide_chat(db, "c1").ok());
    EXPECT_EQ(column("SELECT hidden_at FROM sessions WHERE id = ?1", "c1"), "2020-01-01T00:00:00Z");
    EXPECT_EQ(events().size(), 1u);

    // A new idea from the removed chat is archived by the next call, which logs it.
    idea("mlate", app, "c1", "reviewed");
    ASSERT_TRUE(hide_chat(db, "c1").ok());
    EXPECT_EQ(state("mlate"), "archived/reviewed");
    EXPECT_EQ(events().back(), (EventRow{"chat_removed", app, "c1", "ideas=1"}));
}

TEST_F(RemovedTest, ChatWithoutProjectLogsNoProject) {
    chat("loose", std::nullopt);
    ASSERT_TRUE(hide_chat(db, "loose").ok());
    ASSERT_TRUE(unhide_chat(db, "loose").ok());
    // The mark changed, so both events are written even though no idea moved.
    EXPECT_EQ(events(), (std::vector<EventRow>{{"chat_removed", std::nullopt, "loose", "ideas=0"},
                                               {"chat_restored", std::nullopt, "loose", "ideas=0"}}));
}

TEST_F(RemovedTest, HideProjectKeepsChatMarksAndGlobalIdeas) {
    idea("ma", app, "c1", "reviewed");
    idea("mb", app, std::nullopt, "pinned");
    idea("mg", app, std::nullopt, "new", "global");
    // The counterpart of the chat case: this idea came from a chat of the removed project, but
    // belongs to another one and stays live.
    idea("mx", api, "c1", "reviewed");
    ASSERT_TRUE(hide_project(db, app).ok());
    EXPECT_EQ(state("ma"), "archived/reviewed");
    EXPECT_EQ(state("mb"), "archived/pinned");
    EXPECT_EQ(state("mg"), "new/-");
    EXPECT_EQ(state("mx"), "reviewed/-");
    EXPECT_TRUE(*is_project_hidden(db, app));
    // The chats of a removed project get no mark of their own. Otherwise restoring the project
    // could not tell them from chats the user had removed.
    EXPECT_FALSE(*is_chat_removed(db, "c1"));
    EXPECT_EQ(events(), (std::vector<EventRow>{{"project_removed", app, std::nullopt, "ideas=2"}}));

    ASSERT_TRUE(unhide_project(db, app).ok());
    // Restoring also empties hidden_status, so the idea looks as it did before the removal.
    EXPECT_EQ(state("ma"), "reviewed/-");
    EXPECT_EQ(state("mb"), "pinned/-");
    EXPECT_FALSE(*is_project_hidden(db, app));
    EXPECT_EQ(events().back(), (EventRow{"project_restored", app, std::nullopt, "ideas=2"}));
}

TEST_F(RemovedTest, IdeaOfRemovedChatInRemovedProjectNeedsBothRestores) {
    idea("mpin", app, "c1", "pinned");
    idea("mrev", app, "c1", "reviewed");
    ASSERT_TRUE(hide_chat(db, "c1").ok());
    ASSERT_TRUE(hide_project(db, app).ok());
    // The chat's removal has already archived both ideas, so the project finds none to move. It
    // must also leave hidden_status alone: writing "archived" there would lose the pin.
    EXPECT_EQ(events().back(), (EventRow{"project_removed", app, std::nullopt, "ideas=0"}));

    ASSERT_TRUE(unhide_project(db, app).ok());
    // The project is visible again, but the chat is still removed and keeps its ideas archived.
    // Only the second restore gives back both.
    EXPECT_EQ(state("mpin"), "archived/pinned");
    EXPECT_EQ(events().back(), (EventRow{"project_restored", app, std::nullopt, "ideas=0"}));
    ASSERT_TRUE(unhide_chat(db, "c1").ok());
    EXPECT_EQ(state("mpin"), "pinned/-");
    EXPECT_EQ(state("mrev"), "reviewed/-");
    EXPECT_EQ(events().back(), (EventRow{"chat_restored", app, "c1", "ideas=2"}));
    // The user's request for ideas is not brought back.
    EXPECT_EQ(column("SELECT ideas_asked_at FROM sessions WHERE id = ?1", "c1"), std::nullopt);
}

TEST_F(RemovedTest, RestoringChatOfRemovedProjectGivesNothingBack) {
    idea("mrev", app, "c1", "reviewed");
    ASSERT_TRUE(hide_project(db, app).ok());
    ASSERT_TRUE(hide_chat(db, "c1").ok());
    ASSERT_TRUE(unhide_chat(db, "c1").ok());
    EXPECT_FALSE(*is_chat_removed(db, "c1"));
    // The same rule with the other order: the chat's mark is gone, but the idea waits for its
    // project. Its former status is still noted for that later restore.
    EXPECT_EQ(state("mrev"), "archived/reviewed");
    EXPECT_EQ(events().back(), (EventRow{"chat_restored", app, "c1", "ideas=0"}));
}

TEST_F(RemovedTest, RestoringWhatIsVisibleWritesNoEvent) {
    idea("mrev", app, "c1", "reviewed");
    ASSERT_TRUE(unhide_project(db, app).ok());
    ASSERT_TRUE(unhide_chat(db, "c1").ok());
    // An event stands for a change of the mark; without one, a restore leaves no trace.
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(state("mrev"), "reviewed/-");
}

TEST_F(RemovedTest, UnknownIdsFailBeforeAnyChange) {
    // The list holds function pointers, so both functions must have the same signature.
    for (auto op : {hide_chat, unhide_chat}) {
        auto st = op(db, "nope");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().full_form(), "chat nope not found");
        // An early return must not leave a transaction or savepoint open on the connection.
        EXPECT_FALSE(db.in_transaction());
    }
    for (auto op : {hide_project, unhide_project}) {
        auto st = op(db, 4242);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().full_form(), "Query returned no rows");
        EXPECT_FALSE(db.in_transaction());
    }
    // Asking about an unknown id is no error, unlike changing it: the answer is simply false.
    EXPECT_FALSE(*is_chat_removed(db, "nope"));
    EXPECT_FALSE(*is_project_hidden(db, 4242));
    EXPECT_TRUE(events().empty());
}

// One operation together with the state it needs, so the failure tests can run all four through
// the same steps. The number passed in is the project id; the chat operations ignore it and use
// the fixture's chat c1.
struct Op {
    const char* name;
    std::function<Status(Database&, int64_t)> prepare;  // brings the record into the state the call changes
    std::function<Status(Database&, int64_t)> call;
};

const std::vector<Op>& all_ops() {
    // A hide starts from visible records and needs no preparation. A restore is prepared by the
    // matching hide, since otherwise it would change nothing and write no event that could fail.
    static const std::vector<Op> ops = {
        {"hide_chat", [](Database&, int64_t) { return Status{}; },
         [](Database& d, int64_t) { return hide_chat(d, "c1"); }},
        {"unhide_chat", [](Database& d, int64_t) { return hide_chat(d, "c1"); },
         [](Database& d, int64_t) { return unhide_chat(d, "c1"); }},
        {"hide_project", [](Database&, int64_t) { return Status{}; },
         [](Database& d, int64_t p) { return hide_project(d, p); }},
        {"unhide_project", [](Database& d, int64_t p) { return hide_project(d, p); },
         [](Database& d, int64_t p) { return unhide_project(d, p); }},
    };
    return ops;
}

// Everything the four operations change, as one text.
std::string snapshot(Database& db) {
    // Needs at least one row in sessions, projects and memories: group_concat over no rows is
    // NULL, which makes the whole text NULL and the result "?". The fixture supplies the first
    // two, and the callers add an idea.
    auto s = db.query_text(
        "SELECT (SELECT group_concat(id || ':' || COALESCE(hidden_at, '-') || ':' || COALESCE(ideas_asked_at, '-'))"
        " FROM sessions) || '|' || (SELECT group_concat(id || ':' || COALESCE(hidden_at, '-')) FROM projects)"
        " || '|' || (SELECT group_concat(id || ':' || status || ':' || COALESCE(hidden_status, '-')) FROM memories)"
        " || '|' || (SELECT COUNT(*) FROM events)");
    return s.ok() && *s ? **s : "?";
}

TEST_F(RemovedTest, FailureInsideTheSavepointUndoesEverything) {
    idea("mrev", app, "c1", "reviewed");
    for (const auto& op : all_ops()) {
        SCOPED_TRACE(op.name);
        ASSERT_TRUE(op.prepare(db, app).ok());
        // Created after the preparation, which writes an event of its own. ABORT undoes only the
        // failing insert and keeps the earlier statements of the transaction, so the operation
        // itself has to roll those back.
        ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER no_events BEFORE INSERT ON events"
                            " BEGIN SELECT RAISE(ABORT, 'event refused'); END")
                        .ok());
        std::string before = snapshot(db);
        auto st = op.call(db, app);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().full_form(), "event refused");
        EXPECT_FALSE(db.in_transaction());
        EXPECT_EQ(snapshot(db), before);
        // The trigger has to go first, because the restores below write events too. Together they
        // return the chat and the project to visible for the next operation; a restore with
        // nothing to do changes nothing.
        ASSERT_TRUE(db.exec("DROP TRIGGER no_events").ok());
        ASSERT_TRUE(unhide_chat(db, "c1").ok());
        ASSERT_TRUE(unhide_project(db, app).ok());
    }
}

// A failed RELEASE is the failed commit of the transaction the savepoint opened: the
// call must not leave that transaction open (later writes on the connection would
// then never be saved), and nothing of the change may remain.
TEST_F(RemovedTest, FailedReleaseRollsBackAndClosesTheTransaction) {
    idea("mrev", app, "c1", "reviewed");
    // A deferred foreign key that the event breaks makes the commit, not the insert, fail.
    ASSERT_TRUE(db.exec("CREATE TABLE dangling (p INTEGER REFERENCES projects(id) DEFERRABLE INITIALLY DEFERRED)").ok());
    for (const auto& op : all_ops()) {
        SCOPED_TRACE(op.name);
        ASSERT_TRUE(op.prepare(db, app).ok());
        // No project has the id 999999, so each event now brings a row that cannot be committed.
        ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER break_commit AFTER INSERT ON events"
                            " BEGIN INSERT INTO dangling VALUES (999999); END")
                        .ok());
        std::string before = snapshot(db);
        auto st = op.call(db, app);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().sqlite_code, 787) << st.error().full_form();  // SQLITE_CONSTRAINT_FOREIGNKEY
        EXPECT_FALSE(db.in_transaction());
        EXPECT_EQ(snapshot(db), before);
        // The row added by the trigger must be gone as well, or the next commit would fail for the
        // same reason.
        EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM dangling"), std::optional<int64_t>(0));
        ASSERT_TRUE(db.exec("DROP TRIGGER break_commit").ok());
        // The connection writes and commits normally afterwards.
        ASSERT_TRUE(set_setting(db, "after", op.name).ok());
        EXPECT_FALSE(db.in_transaction());
        ASSERT_TRUE(unhide_chat(db, "c1").ok());
        ASSERT_TRUE(unhide_project(db, app).ok());
    }
}

TEST_F(RemovedTest, InsideACallersTransactionItIsANestedUnit) {
    idea("mrev", app, "c1", "reviewed");
    // With a transaction already open, the operation's savepoint is nested, and releasing it
    // commits nothing.
    ASSERT_TRUE(db.exec("BEGIN").ok());
    ASSERT_TRUE(set_setting(db, "caller", "1").ok());
    ASSERT_TRUE(hide_chat(db, "c1").ok());
    // The change can already be read on this connection, but it is kept only if the caller
    // commits.
    EXPECT_TRUE(db.in_transaction());
    EXPECT_EQ(state("mrev"), "archived/reviewed");

    // A failing nested call undoes only itself.
    ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER no_events BEFORE INSERT ON events"
                        " BEGIN SELECT RAISE(ABORT, 'event refused'); END")
                    .ok());
    EXPECT_FALSE(hide_project(db, app).ok());
    // Rolling back the whole transaction here would also take the caller's setting and the earlier
    // removal of the chat. Only the nested part may be undone.
    EXPECT_TRUE(db.in_transaction());
    EXPECT_FALSE(*is_project_hidden(db, app));
    EXPECT_TRUE(*is_chat_removed(db, "c1"));
    ASSERT_TRUE(db.exec("DROP TRIGGER no_events").ok());

    // The caller's rollback takes back the operation that had succeeded too: the chat's mark, the
    // archived idea and the setting all return to their state before BEGIN.
    ASSERT_TRUE(db.exec("ROLLBACK").ok());
    EXPECT_FALSE(*is_chat_removed(db, "c1"));
    EXPECT_EQ(state("mrev"), "reviewed/-");
    EXPECT_EQ(*get_setting(db, "caller"), std::nullopt);
}

}  // namespace
}  // namespace noverra::test
