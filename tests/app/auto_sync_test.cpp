// The automatic sync thread: when a pass syncs, what keeps it from syncing, the
// pause after a failure, and the thread itself against the stand-in service.
#include <thread>

#include "app/support/cloud_env.hpp"
#include "noverra/cloud.hpp"
#include "noverra/cloud_account.hpp"
#include "noverra/cloud_crypto.hpp"
#include "noverra/db.hpp"
#include "noverra/sync.hpp"
#include "standin.hpp"
#include "state/auto_sync.hpp"
#include "support/fixture.hpp"

namespace noverra::test {
namespace {

using namespace std::chrono_literals;
using app::AutoSyncPass;

TEST(AutoSyncRuleTest, SyncsWhenFiveMinutesOldOrChangedAndFifteenSecondsOld) {
    const int64_t last = 1'700'000'000'000;
    struct Case {
        int64_t now;
        int64_t last;
        bool dirty;
        bool due;
    };
    const Case cases[] = {
        {last, 0, false, true},                // never synced
        {last + 299'999, last, false, false},  // nothing changed, not yet five minutes
        {last + 300'000, last, false, true},
        {last + 14'999, last, true, false},    // changed, but too soon after the last sync
        {last + 15'000, last, true, true},
        {last - 1, last, true, false},         // the clock was set back
        {last - 400'000, last, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::auto_sync_due(c.now, c.last, c.dirty), c.due) << c.now - c.last << " dirty " << c.dirty;
}

TEST(AutoSyncRuleTest, LastSyncTimeKeepsWholeMillisecondsAndReadsOtherTextAsNever) {
    const int64_t base = 1'735'689'600'000;  // 2025-01-01T00:00:00Z
    const std::pair<std::optional<std::string_view>, int64_t> cases[] = {
        {"2025-01-01T00:00:00Z", base},
        {"2025-01-01T00:00:01.5Z", base + 1'500},
        {"2025-01-01T00:00:01.123987Z", base + 1'123},
        {"2025-01-01T02:00:00+02:00", base},
        {"yesterday", 0},
        {"", 0},
        {std::nullopt, 0},
    };
    for (const auto& [text, ms] : cases) EXPECT_EQ(app::last_sync_ms(text), ms) << (text ? *text : "absent");
}

// A machine signed in to the stand-in with sync on, and a pass whose two clocks
// the test sets: the system time (set from the last sync the real clock stamped),
// the uptime from a fixed start.
class AutoSyncPassTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        env.set("NOVERRA_SECRETS", "db");
        env.set("NOVERRA_CLOUD_URL", service.url());
        db = open_db();
        state.data_dir = data;
        state.uptime = [this] { return start + uptime; };
        state.now_ms = [this] { return now_ms; };
        state.pause_end = start;
    }
    void sign_in_with_sync_on() {
        ASSERT_TRUE(secret_set(db, SECRET_TOKEN, service.add_device()).ok());
        auto status = enable_sync(db, std::nullopt);
        ASSERT_TRUE(status.ok()) << status.error().full_form();
        ASSERT_TRUE(status->enabled);
    }
    AutoSyncPass pass() { return app::auto_sync_pass(state); }
    // Sets the system clock `ms` after the last sync.
    void after_last_sync(int64_t ms) {
        auto text = get_setting(db, "cloud.last_sync");
        ASSERT_TRUE(text.ok() && text->has_value());
        now_ms = app::last_sync_ms(**text) + ms;
    }
    void change_a_record(const std::string& id) {
        ASSERT_TRUE(db.execute("INSERT INTO memories (id, name, description, body, type, scope, status, author, "
                               "created_at, updated_at) VALUES (?1, 'An idea', 'd', 'b', 'user', 'global', "
                               "'reviewed', 'user', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
                               id)
                        .ok());
    }
    size_t pushes() {
        size_t n = 0;
        for (const auto& r : service.requests()) n += r.path == "/v1/sync/push";
        return n;
    }

    EnvGuard env;
    CloudStandin service;
    Database db;
    app::AutoSync state;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::milliseconds uptime{0};
    int64_t now_ms = now_unix_ms();
};

TEST_F(AutoSyncPassTest, NeverSyncedMachineSyncsAtItsFirstPass) {
    sign_in_with_sync_on();
    change_a_record("m00000001");
    ASSERT_TRUE(clear_sync_state(db).ok());  // as if the first sync never ran
    service.clear_requests();
    EXPECT_EQ(pass(), AutoSyncPass::synced);
    EXPECT_EQ(pushes(), 1u);
    auto last = get_setting(db, "cloud.last_sync");
    ASSERT_TRUE(last.ok() && last->has_value());
}

TEST_F(AutoSyncPassTest, AChangeSyncsFifteenSecondsAfterTheLastSyncAndNothingWaitsFiveMinutes) {
    sign_in_with_sync_on();
    change_a_record("m00000002");
    after_last_sync(10'000);
    EXPECT_EQ(pass(), AutoSyncPass::not_due);
    after_last_sync(15'000);
    EXPECT_EQ(pass(), AutoSyncPass::synced);

    // The change went up: nothing is dirty any more.
    after_last_sync(299'999);
    EXPECT_EQ(pass(), AutoSyncPass::not_due);
    after_last_sync(300'000);
    EXPECT_EQ(pass(), AutoSyncPass::synced);
}

TEST_F(AutoSyncPassTest, OnlyASignedInMachineWithSyncExactlyOnAndAUsableKeySyncs) {
    EXPECT_EQ(pass(), AutoSyncPass::signed_out);
    sign_in_with_sync_on();
    ASSERT_TRUE(clear_sync_state(db).ok());  // every pass below would be due
    service.clear_requests();
    for (const char* value : {"On", "on ", "off", ""}) {
        ASSERT_TRUE(set_setting(db, "cloud.enabled", value).ok());
        EXPECT_EQ(pass(), AutoSyncPass::sync_off) << '"' << value << '"';
    }
    ASSERT_TRUE(set_setting(db, "cloud.enabled", "on").ok());
    ASSERT_TRUE(secret_set(db, SECRET_KEY, "not a recovery code").ok());
    EXPECT_EQ(pass(), AutoSyncPass::no_key);
    EXPECT_FALSE(*get_setting(db, "cloud.last_error"));
    ASSERT_TRUE(secret_delete(db, SECRET_KEY).ok());
    EXPECT_EQ(pass(), AutoSyncPass::no_key);
    EXPECT_TRUE(service.requests().empty());

    ASSERT_TRUE(local_sign_out(db).ok());
    EXPECT_EQ(pass(), AutoSyncPass::signed_out);
}

TEST_F(AutoSyncPassTest, AFailedSyncPausesTwoMinutesOnTheUptimeClock) {
    sign_in_with_sync_on();
    ASSERT_TRUE(clear_sync_state(db).ok());
    env.set("NOVERRA_CLOUD_URL", DOWN_URL);
    EXPECT_EQ(pass(), AutoSyncPass::failed);
    EXPECT_EQ(*get_setting(db, "cloud.last_error"), "offline");

    env.set("NOVERRA_CLOUD_URL", service.url());
    for (auto at : {15s, 60s, 119s}) {
        uptime = at;
        EXPECT_EQ(pass(), AutoSyncPass::paused) << at.count();
    }
    uptime = 120s;
    EXPECT_EQ(pass(), AutoSyncPass::synced);
}

TEST_F(AutoSyncPassTest, ADatabaseThatDoesNotOpenEndsThePassQuietly) {
    state.data_dir = root / "data-file";
    write_file(state.data_dir, "not a folder");
    EXPECT_EQ(pass(), AutoSyncPass::no_store);
}

// The thread as the app starts it, with a short period: it syncs a change on its
// own, and once this machine signs out it sends nothing more. The sign-out comes
// while the thread sleeps after its sync: one that ran during a pass could find
// the sync progress cleared but the token not yet gone.
TEST_F(AutoSyncPassTest, TheThreadSyncsChangesAndStopsSyncingAfterSignOut) {
    sign_in_with_sync_on();
    ASSERT_TRUE(clear_sync_state(db).ok());
    change_a_record("m00000003");
    service.clear_requests();

    app::AutoSyncTiming timing;
    timing.period = 500ms;
    timing.stop = std::make_shared<app::ThreadStop>();
    ASSERT_TRUE(app::start_auto_sync(data, timing).ok());

    auto synced = [&] {
        auto v = get_setting(db, "cloud.last_sync");
        return v.ok() && v->has_value();
    };
    for (int i = 0; i < 500 && !synced(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(synced());
    EXPECT_EQ(pushes(), 1u);

    ASSERT_TRUE(local_sign_out(db).ok());
    service.clear_requests();
    change_a_record("m00000004");
    std::this_thread::sleep_for(1600ms);  // three passes
    timing.stop->request();
    EXPECT_TRUE(timing.stop->wait_ended(5s));
    for (const auto& r : service.requests()) ADD_FAILURE() << "after sign-out: " << r.method << " " << r.path;
}

}  // namespace
}  // namespace noverra::test
