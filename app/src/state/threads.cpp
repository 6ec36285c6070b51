/*
 * Runs the app's background work on detached threads. setup_app starts three of them, and each
 * body writes its own failures to standard error instead of passing them on. The looping bodies
 * sleep in wait_or_stop, where a ThreadStop can end them: request wakes the sleepers, StopWatch
 * counts the threads in and out, and wait_ended waits for that count to reach zero. The flag and
 * the count share one mutex and one condition variable.
 */
#include "state/threads.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "noverra/db.hpp"
#include "noverra/import.hpp"
#include "integration/integration.hpp"
#include "updates/updates.hpp"

namespace noverra::app {

namespace {

constexpr size_t THREAD_STACK_BYTES = 2 * 1024 * 1024;

// Takes over the heap copy made by start_detached_thread and frees it when the body ends, also
// after an exception. An exception leaving this function would end the process.
void* thread_main(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    try {
        (*body)();
    } catch (...) {
        // A background thread's failure never ends the app.
    }
    return nullptr;
}

void print_error_line(const char* prefix, const Error& e) {
    std::string line = prefix + e.full_form() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::mutex& usage_lock() {
    // Never destroyed: detached threads may still hold it while the process exits.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

void ThreadStop::request() {
    {
        std::lock_guard lk(mu);
        requested = true;
    }
    cv.notify_all();
}

bool ThreadStop::wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [this] { return running == 0; });
}

bool wait_or_stop(std::chrono::milliseconds d, const std::shared_ptr<ThreadStop>& stop) {
    if (!stop) {
        // sleep_for resumes after an interruption until the whole time has passed.
        std::this_thread::sleep_for(d);
        return true;
    }
    std::unique_lock lk(stop->mu);
    // wait_for returns the predicate's value, so a request made before or during the wait gives
    // false without waiting further, and a wait that runs out gives true.
    return !stop->cv.wait_for(lk, d, [&] { return stop->requested; });
}

StopWatch::StopWatch(std::shared_ptr<ThreadStop> s) : stop(std::move(s)) {
    if (!stop) return;
    std::lock_guard lk(stop->mu);
    ++stop->running;
}

StopWatch::~StopWatch() {
    if (!stop) return;
    {
        std::lock_guard lk(stop->mu);
        --stop->running;
    }
    stop->cv.notify_all();
}

Status start_detached_thread(std::function<void()> body) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return Error(std::string("could not start a thread: ") + std::strerror(rc));
    pthread_attr_setstacksize(&attr, THREAD_STACK_BYTES);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // On the heap because the new thread may run the body after this call has returned. Once
    // pthread_create succeeds, thread_main owns it; otherwise it is deleted below.
    auto* arg = new std::function<void()>(std::move(body));
    pthread_t tid;
    rc = pthread_create(&tid, &attr, thread_main, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return Error(std::string("could not start a thread: ") + std::strerror(rc));
    }
    return {};
}

void usage_watcher_pass(AppState& app, const std::filesystem::path& data_dir) {
    auto db = open_database(data_dir);
    if (!db) {
        print_error_line("usage refresh failed: ", db.error());
        return;
    }
    // The lambda ends the lock's scope together with the scan, so nobody waits for the lock while
    // the connection is being closed.
    Result<UsageScanSummary> scan = [&] {
        std::lock_guard lk(usage_lock());
        return scan_usage(*db, claude_projects_dir());
    }();
    db = Database();  // closed after the lock is released
    if (!scan) {
        print_error_line("usage refresh failed: ", scan.error());
        return;
    }
    if (scan->changed > 0) app.events.emit("usage-updated", Json());
}

void usage_watcher(AppState& app, std::filesystem::path data_dir, ThreadTiming timing) {
    StopWatch watch(timing.stop);
    if (!wait_or_stop(timing.usage_first_wait, timing.stop)) return;
    for (;;) {
        usage_watcher_pass(app, data_dir);
        if (!wait_or_stop(timing.usage_period, timing.stop)) return;
    }
}

void plugin_refresher(AppState& app) {
    auto refreshed = refresh_plugin(data_dir());
    if (!refreshed) {
        print_error_line("could not update the Claude Code plugin: ", refreshed.error());
        return;
    }
    // The result has two layers: the outer one carries a failure, the inner one may be empty, and
    // then no event goes out.
    if (*refreshed) app.events.emit("plugin-updated", to_json(**refreshed));
}

void update_thread(AppState& app, ThreadTiming timing) {
    StopWatch watch(timing.stop);
    if (!wait_or_stop(timing.update_first_wait, timing.stop)) return;
    for (;;) {
        // The step runs on this thread: it only waits on the network, and the
        // command workers stay free for the page meanwhile.
        auto step = check_and_download(app);
        if (!step) print_error_line("update check failed: ", step.error());
        if (!wait_or_stop(timing.update_period, timing.stop)) return;
    }
}

// The threads keep a reference to app, so it must outlive them, also after an error: when a later
// start fails, the threads already started go on running. The folder and the timing are copied
// into the bodies.
Status setup_app(AppState& app, const ThreadTiming& timing) {
    std::filesystem::path dir = data_dir();
    NV_TRY(start_detached_thread([&app, dir, timing] {
        usage_watcher(app, dir, timing);
    }));
    NV_TRY(start_detached_thread([&app, stop = timing.stop] {
        StopWatch watch(stop);
        plugin_refresher(app);
    }));
    NV_TRY(start_detached_thread([&app, timing] { update_thread(app, timing); }));
    return {};
}

}  // namespace noverra::app
