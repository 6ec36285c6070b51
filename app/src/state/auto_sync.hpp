// The automatic sync thread: while the app runs, the memory syncs without the
// user asking. Every period it looks whether this machine is signed in, has sync
// turned on and holds a usable key, and runs one sync when the last one is five
// minutes old, or sooner when a synced record changed since. After a failed sync
// it leaves the service alone for two minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "noverra/db.hpp"
#include "state/threads.hpp"

namespace noverra::app {

// What one pass did.
enum class AutoSyncPass {
    paused,      // still within the pause after a failed sync
    no_store,    // the database did not open
    signed_out,  // no token
    sync_off,    // cloud.enabled is not exactly "on"
    no_key,      // no key stored, or it does not parse
    not_due,     // nothing to do yet
    synced,
    failed,      // the sync failed; the pause starts
};

using Uptime = std::chrono::steady_clock::time_point;

// The thread's only state between passes: until when it pauses, on the uptime
// clock (which stands still while the machine sleeps). The two clocks are the
// real ones in the app; tests set their own.
struct AutoSync {
    std::filesystem::path data_dir;
    Uptime pause_end{};
    std::chrono::milliseconds pause{120'000};
    std::function<Uptime()> uptime = [] { return std::chrono::steady_clock::now(); };
    std::function<int64_t()> now_ms = now_unix_ms;  // the system clock, Unix ms
};

// `cloud.last_sync` as Unix milliseconds (seconds x 1000 plus the fraction's whole
// milliseconds); 0 when it is absent or not a time.
int64_t last_sync_ms(std::optional<std::string_view> text);
// Whether a pass at `now_ms` syncs: the last sync is more than 299,999 ms old, or a
// record changed since it and at least 15,000 ms have passed. A clock set back
// before the last sync gives a negative age, and no sync.
bool auto_sync_due(int64_t now_ms, int64_t last_ms, bool dirty);

// One pass. Opens its own connection and closes it before returning; every
// failure is dropped, only a failed sync starts the pause.
AutoSyncPass auto_sync_pass(AutoSync& state);

// How the loop waits. The app uses the defaults; tests shorten them and stop it.
struct AutoSyncTiming {
    std::chrono::milliseconds period{15'000};
    std::chrono::milliseconds pause{120'000};
    std::shared_ptr<ThreadStop> stop;  // none in the app
};

// The thread's body: a pass after every period. Returns only when a test stops it.
void auto_sync_loop(std::filesystem::path data_dir, AutoSyncTiming timing = {});

// Starts auto_sync_loop on a detached thread (2 MiB stack, no name).
Status start_auto_sync(std::filesystem::path data_dir, AutoSyncTiming timing = {});

}  // namespace noverra::app
