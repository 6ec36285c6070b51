#include "state/auto_sync.hpp"

#include "noverra/cloud.hpp"
#include "noverra/cloud_crypto.hpp"
#include "noverra/db.hpp"
#include "noverra/import.hpp"
#include "noverra/sync.hpp"

namespace noverra::app {

namespace {

constexpr int64_t IDLE_SYNC_MS = 300'000;  // nothing changed: a sync every five minutes
constexpr int64_t DIRTY_SYNC_MS = 15'000;  // something changed: not more often than this

// Whether a record changed after `last_ms`. A failing query counts as no change.
bool dirty_since(Database& db, int64_t last_ms) {
    auto found = db.query_int("SELECT EXISTS(SELECT 1 FROM sync_dirty WHERE at > ?1)", last_ms);
    return found && *found && **found != 0;
}

}  // namespace

int64_t last_sync_ms(std::optional<std::string_view> text) {
    if (!text) return 0;
    auto seconds = parse_rfc3339(*text);
    if (!seconds) return 0;
    int64_t millis = 0;
    // parse_rfc3339 has checked the shape: a fraction, when there is one, starts at 19.
    if (text->size() > 20 && (*text)[19] == '.') {
        int digits = 0;
        for (size_t i = 20; i < text->size() && digits < 3; ++i, ++digits) {
            const char c = (*text)[i];
            if (c < '0' || c > '9') break;
            millis = millis * 10 + (c - '0');
        }
        for (; digits < 3; ++digits) millis *= 10;
    }
    return *seconds * 1000 + millis;
}

bool auto_sync_due(int64_t now_ms, int64_t last_ms, bool dirty) {
    const int64_t elapsed = now_ms - last_ms;
    return elapsed >= IDLE_SYNC_MS || (dirty && elapsed >= DIRTY_SYNC_MS);
}

AutoSyncPass auto_sync_pass(AutoSync& state) {
    if (state.uptime() < state.pause_end) return AutoSyncPass::paused;
    auto opened = open_database(state.data_dir);
    if (!opened) return AutoSyncPass::no_store;
    Database& db = *opened;

    auto token = secret_get(db, SECRET_TOKEN);
    if (!token || !*token) return AutoSyncPass::signed_out;
    auto enabled = get_setting(db, "cloud.enabled");
    if (!enabled || !*enabled || **enabled != "on") return AutoSyncPass::sync_off;
    auto key = secret_get(db, SECRET_KEY);
    if (!key || !*key || !parse_sync_key(**key)) return AutoSyncPass::no_key;

    auto last_text = get_setting(db, "cloud.last_sync");
    const int64_t last_ms =
        last_sync_ms(last_text && *last_text ? std::optional<std::string_view>(**last_text) : std::nullopt);
    if (!auto_sync_due(state.now_ms(), last_ms, dirty_since(db, last_ms))) return AutoSyncPass::not_due;

    // Waits while another sync of the app (a command's) holds the sync lock.
    if (!sync_now(db)) {
        state.pause_end = state.uptime() + state.pause;
        return AutoSyncPass::failed;
    }
    return AutoSyncPass::synced;
}

void auto_sync_loop(std::filesystem::path data_dir, AutoSyncTiming timing) {
    StopWatch watch(timing.stop);
    AutoSync state;
    state.data_dir = std::move(data_dir);
    state.pause_end = state.uptime();  // no pause at start
    state.pause = timing.pause;
    while (wait_or_stop(timing.period, timing.stop)) (void)auto_sync_pass(state);
}

Status start_auto_sync(std::filesystem::path data_dir, AutoSyncTiming timing) {
    return start_detached_thread(
        [dir = std::move(data_dir), timing = std::move(timing)] { auto_sync_loop(dir, timing); });
}

}  // namespace noverra::app
