// Whole sync runs with two and three data folders ("machines") against the
// stand-in service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "sync_support.hpp"

namespace noverra::test {
namespace {

using json = nlohmann::json;

class SyncRunTest : public SyncTest {
protected:
    std::optional<std::string> name_of(Machine& x, const std::string& id) {
        return text(x, "SELECT name FROM memories WHERE id = ?1", id);
    }
    // The ASSERT ends only this helper, so a test carries on after a failed update. An UPDATE that
    // matches no row still succeeds, so a wrong id shows up only in a later check of the name.
    void rename(Machine& x, const std::string& id, const std::string& name) {
        ASSERT_TRUE(x.db.execute("UPDATE memories SET name = ?2 WHERE id = ?1", id, name).ok());
    }
    // Flattens the table into one string, such as "m1=v3/archived;" for a single row, so that two
    // machines can be compared with one EXPECT_EQ. The ORDER BY is needed because rows can arrive
    // in a different order on each machine.
    std::string ideas(Machine& x) {
        auto st = x.db.prepare("SELECT id || '=' || name || '/' || status FROM memories ORDER BY id");
        std::string out;
        if (!st.ok()) return "?";
        while (st->step().value()) out += st->get_text(0).value() + ";";
        return out;
    }

    // GoogleTest builds a new fixture object for each test, so requests and injected faults held
    // by this object do not reach the next test.
    CloudStandin service;
};

TEST_F(SyncRunTest, AnEditOnOneMachineReachesTheOthers) {
    Machine a = machine("a"), b = machine("b"), c = machine("c");
    for (Machine* x : {&a, &b, &c}) sign_in(*x, service);
    const int64_t p = project(a, "code/app");
    idea(a, "m1", "first", p);
    Report first = sync(a);
    // The project and the idea count as one item each, which is also why the other machines pull
    // two.
    EXPECT_EQ(first.pushed, 2u);
    for (Machine* x : {&b, &c}) {
        Report r = sync(*x);
        EXPECT_EQ(r.pulled, 2u);
        EXPECT_EQ(r.pushed, 0u) << "what was pulled is not pushed back";
        EXPECT_EQ(name_of(*x, "m1"), "first");
        // The expected root is the home folder joined with the relative path, while the project is
        // looked up by the last part of that path, "app".
        EXPECT_EQ(text(*x, "SELECT root FROM projects WHERE name = ?1", "app"), (home / "code/app").string());
    }
    rename(b, "m1", "edited on b");
    // The order matters: b has to push its edit before a and c run, or they would pull nothing
    // new.
    sync(b);
    sync(a);
    sync(c);
    EXPECT_EQ(name_of(a, "m1"), "edited on b");
    EXPECT_EQ(name_of(c, "m1"), "edited on b");
    // With no edit since the last run, a second run must move nothing in either direction. This
    // catches a pulled row being marked as a local change.
    Report quiet = sync(a);
    EXPECT_EQ(quiet.pushed + quiet.pulled, 0u);
    EXPECT_THAT(*get_setting(a.db, "cloud.last_report").value(), ::testing::HasSubstr("\"pulled\":0"));
}

TEST_F(SyncRunTest, ConcurrentEditsResolveToTheLaterOneEverywhere) {
    Machine a = machine("a"), b = machine("b");
    sign_in(a, service);
    sign_in(b, service);
    idea(a, "m1", "base");
    sync(a);
    sync(b);
    rename(a, "m1", "from a");
    rename(b, "m1", "from b");
    // b's edit is the later one.
    ASSERT_TRUE(a.db.exec("UPDATE sync_dirty SET at = at - 5000").ok());
    // a's rename reaches the cloud first, with a change time 5000 ms further back. When b runs, it
    // meets that version while its own rename is still unsent, keeps its own and counts it in
    // kept_local. a then needs one more run to receive the winner.
    sync(a);
    Report rb = sync(b);
    EXPECT_EQ(rb.kept_local, 1u);
    sync(a);
    EXPECT_EQ(name_of(a, "m1"), "from b");
    EXPECT_EQ(name_of(b, "m1"), "from b");
}

TEST_F(SyncRunTest, DeletionsArchiveThenDeleteAndPrivacyStaysLocal) {
    Machine a = machine("a"), b = machine("b");
    sign_in(a, service);
    sign_in(b, service);
    const int64_t p = project(a, "work");
    const int64_t q = project(a, "other");
    idea(a, "m1", "doomed");
    idea(a, "m2", "private later", p);
    // The link joins the project that later turns private to one that stays shared, so the test
    // can tell whether a withdrawal drags the link away on b.
    ASSERT_TRUE(a.db.execute("INSERT INTO project_links (a, b, created_at) VALUES (?1, ?2, 't')", p, q).ok());
    sync(a);
    sync(b);
    EXPECT_EQ(count(b, "SELECT COUNT(*) FROM project_links"), 1);

    // A deletion takes two rounds to spread. This first one only archives m1 on b, so the row and
    // its content survive there.
    ASSERT_TRUE(a.db.exec("DELETE FROM memories WHERE id = 'm1'").ok());
    ASSERT_TRUE(a.db.execute("UPDATE projects SET private = 1 WHERE id = ?1", p).ok());
    sync(a);
    sync(b);
    EXPECT_EQ(text(b, "SELECT status FROM memories WHERE id = ?1", "m1"), "archived");
    EXPECT_EQ(name_of(b, "m2"), "private later") << "a withdrawal deletes nothing elsewhere";
    // b keeps its copy of the project but marks it private too.
    EXPECT_EQ(count(b, "SELECT COUNT(*) FROM projects WHERE private = 1"), 1);
    EXPECT_EQ(count(b, "SELECT COUNT(*) FROM project_links"), 1) << "withdrawn, not deleted";
    // b's archive goes back to the cloud as content; no machine deletes yet.
    sync(b);
    // a had deleted the row, so finding m1 here as archived shows that b's copy came back through
    // the cloud.
    sync(a);
    EXPECT_EQ(text(a, "SELECT status FROM memories WHERE id = ?1", "m1"), "archived");

    ASSERT_TRUE(a.db.exec("DELETE FROM memories WHERE id = 'm1'").ok());
    sync(a);
    sync(b);
    EXPECT_EQ(count(b, "SELECT COUNT(*) FROM memories WHERE id = 'm1'"), 0) << "the second deletion deletes";

    // The project made shared again returns its items.
    ASSERT_TRUE(a.db.execute("UPDATE projects SET private = 0 WHERE id = ?1", p).ok());
    Report back = sync(a);
    // The project and m2 make up the expected two. The check is a lower bound, so sending the
    // project link as well does not fail it.
    EXPECT_GE(back.pushed, 2u);
}

TEST_F(SyncRunTest, SharesAndImportedTwinsTravel) {
    Machine a = machine("a"), b = machine("b");
    sign_in(a, service);
    sign_in(b, service);
    const int64_t pa = project(a, "p");
    const int64_t ta = project(a, "t");
    // The twins agree in name, project, author and file name, and differ in id and folder. They
    // must merge into one row on b.
    idea(a, "m1", "twin", pa, "import", "/h/a/memory/note_1.md");
    idea(a, "m5", "shared", pa);
    ASSERT_TRUE(a.db.execute("INSERT INTO memory_shares VALUES ('m5', ?1, 't')", ta).ok());
    const int64_t pb = project(b, "p");
    idea(b, "m2", "twin", pb, "import", "/h/b/memory/note_1.md");
    // b pushes m2 before a has sent anything, a then runs against it, and b's second run brings in
    // the outcome.
    sync(b);
    sync(a);
    sync(b);
    EXPECT_EQ(count(b, "SELECT COUNT(*) FROM memories WHERE author = 'import'"), 1);
    // The surviving row carries a's id m1 but keeps b's own path, since a path from a's disk would
    // mean nothing on b.
    EXPECT_EQ(text(b, "SELECT source_path FROM memories WHERE id = ?1", "m1"), "/h/b/memory/note_1.md");
    EXPECT_EQ(count(b, "SELECT COUNT(*) FROM memory_shares WHERE memory_id = 'm5'"), 1);
}

TEST_F(SyncRunTest, SignOutAndSignInKeepsTheNewerRemoteEdits) {
    Machine a = machine("a"), b = machine("b");
    sign_in(a, service);
    sign_in(b, service);
    idea(a, "m1", "old");
    sync(a);
    sync(b);
    rename(b, "m1", "newer on b");
    sync(b);
    // a forgets its sync progress and signs in again; its copy is unchanged.
    ASSERT_TRUE(clear_sync_state(a.db).ok());
    // The danger is that a, with no record of what it already sent, offers "old" as a fresh edit.
    // Running b afterwards and checking its name too shows that the stale text did not spread
    // through the cloud.
    sync(a);
    sync(b);
    EXPECT_EQ(name_of(a, "m1"), "newer on b");
    EXPECT_EQ(name_of(b, "m1"), "newer on b");
}

TEST_F(SyncRunTest, KeyChangedElsewhereTurnsSyncOffAndForgetsTheKey) {
    Machine a = machine("a");
    sign_in(a, service);
    idea(a, "m1", "x");
    sync(a);
    // Switched on explicitly so that the later "off" can only come from the failed run.
    ASSERT_TRUE(set_setting(a.db, "cloud.enabled", "on").ok());
    service.inject(Injection{"/v1/sync/pull", 409, R"({"error":"key_changed","message":"replaced"})"});
    auto r = sync_now(a.db);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_form(), "key_changed");
    EXPECT_EQ(get_setting(a.db, "cloud.enabled").value(), "off");
    EXPECT_EQ(get_setting(a.db, "cloud.last_error").value(), "key_changed");
    // The cursor and sync_state go together with the key, so no progress made under the replaced
    // key is carried over.
    EXPECT_FALSE(get_setting(a.db, "cloud.cursor").value());
    EXPECT_FALSE(secret_get(a.db, SECRET_KEY).value());
    EXPECT_EQ(count(a, "SELECT COUNT(*) FROM sync_state"), 0);
    auto again = sync_now(a.db);
    EXPECT_EQ(again.error().full_form(), "key_needed");
}

TEST_F(SyncRunTest, SignedOutAnswerSignsThisMachineOut) {
    Machine a = machine("a");
    sign_in(a, service);
    // An old error is planted so that its absence after the run proves that signing out clears it.
    ASSERT_TRUE(set_setting(a.db, "cloud.last_error", "offline").ok());
    service.inject(Injection{"", 401, R"({"error":"signed_out","message":"who"})"});
    auto r = sync_now(a.db);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_form(), "signed_out");
    EXPECT_FALSE(secret_get(a.db, SECRET_TOKEN).value());
    EXPECT_FALSE(get_setting(a.db, "cloud.last_error").value());
    EXPECT_EQ(sync_now(a.db).error().full_form(), "signed_out");
}

TEST_F(SyncRunTest, PushGoesInBatchesOfTwoHundred) {
    Machine a = machine("a"), b = machine("b");
    sign_in(a, service);
    sign_in(b, service);
    // One transaction around the inserts avoids a separate commit for each of the 250 rows.
    ASSERT_TRUE(a.db.exec("BEGIN").ok());
    for (int i = 0; i < 250; ++i) idea(a, std::string("m").append(std::to_string(1000 + i)), "x");
    ASSERT_TRUE(a.db.exec("COMMIT").ok());
    // b runs before a has pushed, so b holds none of a's ideas when it adds its own.
    sync(b);
    sync(a);
    ASSERT_TRUE(b.db.exec("BEGIN").ok());
    for (int i = 0; i < 250; ++i) idea(b, std::string("n").append(std::to_string(1000 + i)), "y");
    ASSERT_TRUE(b.db.exec("COMMIT").ok());
    // Drops the requests made so far, including a's pushes, which would otherwise be counted
    // below.
    service.clear_requests();
    // The empty page keeps a's 250 ideas out of this run, leaving b's own 250 as the only work.
    service.inject(Injection{"/v1/sync/pull", 200, R"({"items":[],"more":false})"});
    auto r = sync_now(b.db);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->pushed, 250u);
    int pushes = 0;
    for (const auto& q : service.requests()) pushes += q.path == "/v1/sync/push";
    EXPECT_EQ(pushes, 2) << "batches of 200 and 50";
}

TEST_F(SyncRunTest, CursorHoldsTheHighestRevAndBadTextsReadAsZero) {
    Machine a = machine("a");
    sign_in(a, service);
    // The values cover letters, a sign without digits, no text, and 25 digits, which is more than
    // a 64-bit integer can hold. Each must make the run pull from the beginning rather than fail.
    for (const char* bad : {"abc", "+", "", "1234567890123456789012345"}) {
        ASSERT_TRUE(set_setting(a.db, "cloud.cursor", bad).ok());
        service.clear_requests();
        sync(a);
        auto reqs = service.requests();
        ASSERT_FALSE(reqs.empty());
        // The pull is the first request of a run, so its body carries the cursor that was read
        // from the settings.
        EXPECT_EQ(json::parse(reqs.front().body)["since"], 0) << bad;
    }
    ASSERT_TRUE(set_setting(a.db, "cloud.cursor", "+42").ok());
    service.clear_requests();
    sync(a);
    EXPECT_EQ(json::parse(service.requests().front().body)["since"], 42);
}

// A crash after the pulled items were applied and before the cursor was saved:
// the next run pulls the same items again and loses none.
TEST_F(SyncRunTest, CrashBeforeTheCursorIsSavedNeverSkipsItems) {
    Machine a = machine("a"), b = machine("b");
    sign_in(a, service);
    sign_in(b, service);
    idea(a, "m1", "one");
    sync(a);
    SyncHooks crash;
    // The hook's error stops the run between applying the items and saving the cursor, which
    // stands in for a crash at that point.
    crash.after_apply = [] { return Status(Error("killed")); };
    ASSERT_FALSE(sync_now(b.db, crash).ok());
    EXPECT_FALSE(get_setting(b.db, "cloud.cursor").value());
    // The stored value is the general code sync_failed, not the hook's own text.
    EXPECT_EQ(get_setting(b.db, "cloud.last_error").value(), "sync_failed");
    // a moves on while b is behind, so b's next run must cope with a changed version of an item it
    // has already applied as well as a new one.
    rename(a, "m1", "two");
    idea(a, "m2", "three");
    sync(a);
    sync(b);
    EXPECT_EQ(name_of(b, "m1"), "two");
    EXPECT_EQ(name_of(b, "m2"), "three");
    EXPECT_FALSE(get_setting(b.db, "cloud.last_error").value());
}

TEST_F(SyncRunTest, FailedApplyLeavesTheCursorWhereItWas) {
    Machine a = machine("a"), b = machine("b");
    sign_in(a, service);
    sign_in(b, service);
    idea(a, "m1", "one");
    sync(a);
    // The trigger aborts each insert into sync_state, so the apply step fails partway through.
    ASSERT_TRUE(b.db.exec("CREATE TRIGGER stop BEFORE INSERT ON sync_state BEGIN SELECT RAISE(ABORT, 'x'); END;").ok());
    ASSERT_FALSE(sync_now(b.db).ok());
    EXPECT_FALSE(get_setting(b.db, "cloud.cursor").value());
    // The pulled memory is gone as well, so the items and their sync_state rows are written
    // together or not at all.
    EXPECT_EQ(count(b, "SELECT COUNT(*) FROM memories"), 0);
    ASSERT_TRUE(b.db.exec("DROP TRIGGER stop").ok());
    sync(b);
    EXPECT_EQ(name_of(b, "m1"), "one");
}

// Random edits, syncs and service faults on three machines. After a final round
// of syncs every machine holds the same ideas, and the last edit acknowledged by
// a sync is what everyone holds.
TEST_F(SyncRunTest, RandomInterleavingsConverge) {
    // The fixed seed gives the same sequence of steps on every run, so a failing round can be
    // repeated.
    std::mt19937 rng(20250522);
    for (int round = 0; round < 4; ++round) {
        // Each round has its own service and newly named machines, such as "a0" and "a1", so
        // nothing carries over between rounds.
        CloudStandin svc;
        std::vector<Machine> ms;
        for (const char* n : {"a", "b", "c"}) ms.push_back(machine(std::string(n) + std::to_string(round)));
        for (auto& x : ms) sign_in(x, svc);
        std::map<std::string, std::string> last;  // id -> the newest edit's name
        // Added to the wall clock to separate edits made in the same millisecond: two edits at
        // time T get T+1 and T+2.
        int64_t clock = 0;
        for (int step = 0; step < 40; ++step) {
            Machine& x = ms[rng() % 3];
            // Of the ten values, 0 to 4 edit, 5 to 7 sync, 8 syncs with a failing push and 9 syncs
            // with a malformed pull page.
            const int what = static_cast<int>(rng() % 10);
            // Only six ids, m0 to m5, are used, so the machines often edit the same one.
            const std::string id = std::string("m").append(std::to_string(rng() % 6));
            if (what < 5) {
                const std::string name = std::string("v").append(std::to_string(step));
                // A machine that has not yet pulled an id creates it itself, so the same id can be
                // born separately on two machines.
                auto exists = x.db.query_int("SELECT 1 FROM memories WHERE id = ?1", id);
                if (exists.value())
                    rename(x, id, name);
                else
                    idea(x, id, name);
                // Distinct, increasing change times, whatever the wall clock does.
                ASSERT_TRUE(x.db.execute("UPDATE sync_dirty SET at = ?2 WHERE ref = ?1", id,
                                         now_unix_ms() + (++clock)).ok());
                last[id] = name;
            } else if (what < 8) {
                (void)sync_now(x.db);
            } else if (what == 8) {
                svc.inject(Injection{"/v1/sync/push", 500, R"({"error":"boom","message":"x"})"});
                (void)sync_now(x.db);
            } else {
                svc.inject(Injection{"/v1/sync/pull", 200, R"({"items":[{"id":1}]})"});
                (void)sync_now(x.db);
            }
        }
        // A fault injected for a call that never came is used up by this pass.
        for (auto& x : ms) (void)sync_now(x.db);
        // One pass is not enough: a runs before c has pushed, so c's last edits reach a only in
        // the second pass.
        for (int pass = 0; pass < 2; ++pass)
            for (auto& x : ms) sync(x);
        EXPECT_EQ(ideas(ms[0]), ideas(ms[1])) << "round " << round;
        EXPECT_EQ(ideas(ms[1]), ideas(ms[2])) << "round " << round;
        // The machines were just compared with each other, so checking the first one covers them
        // all.
        for (const auto& [id, name] : last) EXPECT_EQ(name_of(ms[0], id), name) << "round " << round << " " << id;
    }
}

}  // namespace
}  // namespace noverra::test
