// The background threads the shell's setup step starts: the usage watcher keeps
// the usage tables current, the plugin refresher brings an installed plugin up to
// the app's version once per start, the update checker downloads new releases.
// They end only with the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "noverra/error.hpp"
#include "noverra/usage.hpp"
#include "state/state.hpp"

namespace noverra::app {

// Held by whoever scans Claude Code's transcripts into the usage tables (the usage
// watcher and the usage_refresh command), so that two scans never write at once.
// Lives as long as the process.
std::mutex& usage_lock();

// Lets a test end the background threads at their next wait and wait for them to
// be gone. The app never creates one: its threads end with the process.
struct ThreadStop {
    void request();
    // True when every thread that watched this stop has ended within the time.
    bool wait_ended(std::chrono::milliseconds timeout);

    std::mutex mu;
    std::condition_variable cv;
    bool requested = false;
    int running = 0;
};

// Sleeps the whole duration; false when a test asked the thread to stop.
bool wait_or_stop(std::chrono::milliseconds d, const std::shared_ptr<ThreadStop>& stop);

// Counts a thread as running on a stop (when there is one) for as long as it lives.
struct StopWatch {
    explicit StopWatch(std::shared_ptr<ThreadStop> s);
    ~StopWatch();
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;
    std::shared_ptr<ThreadStop> stop;
};

// How long the threads wait. The app uses the defaults; tests shorten them.
struct ThreadTiming {
    std::chrono::milliseconds usage_first_wait{20'000};
    std::chrono::milliseconds usage_period{900'000};
    std::shared_ptr<ThreadStop> stop;  // none in the app
    std::chrono::milliseconds update_first_wait{60'000};
    std::chrono::milliseconds update_period{14'400'000};
};

// Starts `body` on a detached thread with a 2 MiB stack and no name.
Status start_detached_thread(std::function<void()> body);

// One watcher pass: opens its own connection on `data_dir`, scans under the usage
// lock, closes the connection; sends `usage-updated` when a transcript's rows were
// rewritten. A failure is written to standard error.
void usage_watcher_pass(AppState& app, const std::filesystem::path& data_dir);
// The watcher's thread body: the first pass after the first wait, then a pass after
// each period. Returns only when a test stops it.
void usage_watcher(AppState& app, std::filesystem::path data_dir, ThreadTiming timing);

// The refresher's thread body: one pass of the integration's refresh; sends
// `plugin-updated` after a reinstall, writes a failure to standard error.
void plugin_refresher(AppState& app);

// The update checker's thread body: the first update step after the first wait,
// then a step each period after the previous one ended; a failed step is written
// to standard error. Returns only when a test stops it.
void update_thread(AppState& app, ThreadTiming timing);

// The shell's setup step: starts the usage watcher, the plugin refresher and the
// update checker, in this order. An error means a thread could not be started.
Status setup_app(AppState& app, const ThreadTiming& timing = {});

}  // namespace noverra::app
