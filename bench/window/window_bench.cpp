// The window's speed under Xvfb (run it as `xvfb-run -a build/bin/window_bench`; it gives
// the app a session bus of its own through dbus-run-session, as a desktop has one):
//  - start to the page's first invoke (the test host starts as noverra-app does and
//    prints the moment it sees that call);
//  - invoke round trip of a trivial command, timed in the page;
//  - the page's own change-marker poll finding nothing changed, timed in the page;
//  - an event emitted on a background thread to the page's listener;
//  - resident memory of the app process and of WebKit's processes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "window/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace noverra::test;

long long monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A user's machine: Claude Code installed where its installer puts it, so the app's
// start runs the plugin refresher's calls of the real CLI as it does for a user, and
// the desktop's session bus.
std::map<std::string, std::string> bench_env(const fs::path& home) {
    std::map<std::string, std::string> env;
    for (const char* k : {"PATH", "DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
        if (const char* v = std::getenv(k)) env[k] = v;
    env["HOME"] = (home / "home").string();
    env["NOVERRA_HOME"] = (home / "data").string();
    env["CLAUDE_CONFIG_DIR"] = (home / "home/.claude").string();
    env["LANG"] = "C.UTF-8";
    fs::create_directories(home / "home/.claude");
    fs::create_directories(home / "home/.local/bin");
    std::error_code ec;
    fs::create_symlink(NOVERRA_CLAUDE_CLI, home / "home/.local/bin/claude", ec);
    return env;
}

// Resident kB of a process, and its name.
std::pair<long, std::string> rss_of(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line, name;
    long kb = 0;
    while (std::getline(f, line)) {
        if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
        if (line.rfind("VmRSS:", 0) == 0) kb = std::atol(line.c_str() + 6);
    }
    return {kb, name};
}

int parent_of(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    int ppid = 0;
    char state;
    std::sscanf(s.c_str() + close + 1, " %c %d", &state, &ppid);
    return ppid;
}

void print_memory(int app_pid) {
    long webkit = 0;
    auto [app_kb, app_name] = rss_of(app_pid);
    std::printf("  RSS %-24s %7.1f MB\n", app_name.c_str(), app_kb / 1024.0);
    for (const auto& e : fs::directory_iterator("/proc")) {
        int pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0 || pid == app_pid) continue;
        for (int p = parent_of(pid), hops = 0; p > 1 && hops < 4; p = parent_of(p), ++hops) {
            if (p != app_pid) continue;
            auto [kb, name] = rss_of(pid);
            // The start also runs Claude Code's CLI for a moment: shown, not the app's own.
            bool ours = name.rfind("WebKit", 0) == 0;
            if (ours) webkit += kb;
            std::printf("  RSS %-24s %7.1f MB%s\n", name.c_str(), kb / 1024.0, ours ? "" : " (a passing child, not summed)");
            break;
        }
    }
    std::printf("  RSS app + WebKit processes   %7.1f MB\n", (app_kb + webkit) / 1024.0);
}

// Start to first invoke: the host reports when the page's first call reaches it.
void start_to_first_invoke(const fs::path& root, int runs) {
    // One data folder for every run, as a user's: the first run makes the store and
    // the web view's folders and is not counted.
    std::vector<double> ms;
    fs::path home = root / "start";
    fs::remove_all(home);
    for (int i = -1; i < runs; ++i) {
        RunOptions o;
        o.argv = {NOVERRA_WINDOW_HOST_BIN, "--report-first-invoke"};
        o.env = bench_env(home);
        long long t0 = monotonic_ns();
        auto child = spawn_process(o);
        close(child.in);
        std::string out;
        char buf[256];
        ssize_t n;
        while (out.find('\n') == std::string::npos && (n = read(child.out, buf, sizeof buf)) > 0) out.append(buf, n);
        long long seen = 0;
        if (std::sscanf(out.c_str(), "first-invoke %lld", &seen) == 1 && i >= 0) ms.push_back((seen - t0) / 1e6);
        if (i == runs - 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            std::printf("memory after start (page loaded, idle 1.5 s):\n");
            print_memory(child.pid);
        }
        kill(child.pid, SIGTERM);
        waitpid(child.pid, nullptr, 0);
        close(child.out);
        close(child.err);
    }
    std::printf("start to first invoke: median %.0f ms over %zu runs (min %.0f, max %.0f)\n", median(ms), ms.size(),
                ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()),
                ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()));
}

// Keeps the routine the page's poll timer runs (the bundle's own code: the bridge
// client's invoke of change_marker and the handler that compares the marker) where the
// benchmark can call it. The routine returns its promise, settled once the answer is handled.
constexpr const char* POLL_HOOK = R"((() => {
  const set = window.setInterval;
  window.setInterval = function (fn, ...rest) {
    if (!window.__noverra_poll && typeof fn === 'function' && String(fn).includes('change_marker'))
      window.__noverra_poll = fn;
    return set.call(this, fn, ...rest);
  };
})();
)";

// The page's idle poll as it runs in the window, from the call of the poll routine to its
// answer handled: that bounds the page's time for a poll from above (it includes the
// app's answer). With nothing changed in the store the handler does nothing else.
void idle_poll(WebDriver& d) {
    // The poll runs in the main frame, which a fresh store shows after onboarding.
    d.execute_async("const done = arguments[0];"
                    "window.__NOVERRA__.invoke('finish_onboarding', {}).then(done, done);");
    d.execute("location.reload();");
    if (!d.wait_for("return !!window.__noverra_poll", 20000)) {
        std::printf("idle change-marker poll: the page's poll routine was not found\n");
        return;
    }
    // Back to back in batches (the 1 ms clock), then one at a time after 20 ms idle, as the
    // poll finds the page between its 2,000 ms ticks.
    auto r = d.execute_async(R"(const done = arguments[0];
        (async () => {
          const poll = window.__noverra_poll;
          const marker = () => window.__NOVERRA__.invoke('change_marker', {});
          const before = await marker();
          const per = [];
          for (let b = 0; b < 25; b++) {
            const t = performance.now();
            for (let i = 0; i < 40; i++) await poll();
            per.push((performance.now() - t) / 40);
          }
          per.splice(0, 5);
          per.sort((a, b) => a - b);
          const single = [];
          for (let i = 0; i < 100; i++) {
            await new Promise(r => setTimeout(r, 20));
            const t = performance.now();
            await poll();
            single.push(performance.now() - t);
          }
          single.sort((a, b) => a - b);
          const mean = single.reduce((a, b) => a + b, 0) / single.length;
          const unchanged = JSON.stringify(before) === JSON.stringify(await marker());
          done([per[per.length >> 1], per[per.length - 1], mean, single[single.length >> 1],
                single[Math.floor(single.length * 0.95)], unchanged]);
        })();)",
                             WdJson::array());
    if (!r.ok() || !r.value.is_array()) {
        std::printf("idle change-marker poll: the page did not answer\n");
        return;
    }
    const auto& v = r.value;
    std::printf("idle change-marker poll (the page's own poll routine in the window, call to answer handled%s):\n"
                "  back to back: median %.3f ms over 20 batches of 40, worst batch %.3f ms (budget 2 ms)\n"
                "  after 20 ms idle: mean %.2f ms, median %.0f ms, p95 %.0f ms over 100 polls (1 ms clock)\n",
                v[5].get<bool>() ? "; marker unchanged throughout" : "; THE MARKER CHANGED meanwhile",
                v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>(), v[4].get<double>());
}

void round_trip_and_events(const fs::path& root) {
    fs::path home = root / "driven";
    fs::remove_all(home);
    fs::create_directories(home);
    fs::path fifo = home / "events";
    mkfifo(fifo.c_str(), 0600);
    auto d = WebDriver::start(bench_env(home), home / "webdriver.log");
    std::string why;
    fs::path hooks = home / "poll-hook.js";
    std::ofstream(hooks) << POLL_HOOK;
    if (!d || !d->open(NOVERRA_WINDOW_HOST_BIN,
                       {"--automation", "--events", fifo.string(), "--page-script", hooks.string()}, &why)) {
        std::printf("could not drive the window: %s\n", why.c_str());
        return;
    }
    d->wait_for("return !!window.__NOVERRA__");
    // The round trips are the page's steady state: the start's one-off work (the plugin
    // refresher's calls of Claude Code) is over first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The page's clock ticks in whole milliseconds: time batches of calls, one after
    // the other, and divide.
    auto rt = d->execute_async(R"(const done = arguments[0];
        (async () => {
          const per = [];
          for (let b = 0; b < 25; b++) {
            const t = performance.now();
            for (let i = 0; i < 40; i++) {
              try { await window.__NOVERRA__.invoke('app_info', {}); } catch (e) {}
            }
            per.push((performance.now() - t) / 40);
          }
          per.splice(0, 5);
          per.sort((a, b) => a - b);
          done([per[per.length >> 1], per[per.length - 1]]);
        })();)");
    if (rt.ok() && rt.value.is_array())
        std::printf("invoke round trip (app_info from page script, 20 batches of 40): median %.3f ms, worst batch %.3f ms\n",
                    rt.value[0].get<double>(), rt.value[1].get<double>());
    idle_poll(*d);

    // The same round trip from a page that was idle for 20 ms before each call: the
    // web process has to wake up, as it does for an event.
    auto idle = d->execute_async(R"(const done = arguments[0];
        (async () => {
          const times = [];
          for (let i = 0; i < 60; i++) {
            await new Promise(r => setTimeout(r, 20));
            const t = performance.now();
            try { await window.__NOVERRA__.invoke('app_info', {}); } catch (e) {}
            times.push(performance.now() - t);
          }
          times.sort((a, b) => a - b);
          done([times[times.length >> 1], times[Math.floor(times.length * 0.95)]]);
        })();)");
    if (idle.ok() && idle.value.is_array())
        std::printf("invoke round trip after 20 ms idle: median %.1f ms, p95 %.1f ms (1 ms clock)\n",
                    idle.value[0].get<double>(), idle.value[1].get<double>());

    // The page's clock ticks in whole milliseconds: each lag is read off the wall
    // clock (Date.now(), the host stamps "sent" from the same clock), and the mean
    // plus half a tick estimates the true lag.
    d->execute("window.lag = []; window.__NOVERRA__.listen('usage-updated', p => window.lag.push(Date.now() - p.sent));");
    {
        std::ofstream f(fifo);
        for (int i = 0; i < 150; ++i) {
            f << "usage-updated {\"sent\":0}\n" << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    d->wait_for("return window.lag.length === 150", 20000);
    auto ev = d->execute("const l = window.lag.slice(20).sort((a, b) => a - b);"
                         "return [l.reduce((a, b) => a + b, 0) / l.length + 0.5, l[l.length >> 1] + 0.5,"
                         "        l[Math.floor(l.length * 0.95)] + 1, l.length];");
    if (ev.ok() && ev.value.is_array() && ev.value[3].get<int>() > 0)
        std::printf("event from a background thread to the listener: mean %.2f ms, median %.1f ms, p95 below %.1f ms "
                    "(%d events)\n",
                    ev.value[0].get<double>(), ev.value[1].get<double>(), ev.value[2].get<double>(),
                    ev.value[3].get<int>());
}

// A desktop session always has a session bus. Without one, GTK and WebKit try to start
// one (dbus-launch) in each of the app's processes as they start, which a user never
// sees; so the benchmark runs on a bus of its own unless it was given one. Returns
// where the bus comes from; returns only when no re-run under dbus-run-session happened.
const char* ensure_session_bus(char** argv) {
    constexpr const char* MARK = "NOVERRA_WINDOW_BENCH_OWN_BUS";
    if (std::getenv(MARK)) return std::getenv("DBUS_SESSION_BUS_ADDRESS") ? "its own, from dbus-run-session" : "none";
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return "the caller's";
    setenv(MARK, "1", 1);
    // What the bus starts on demand (the accessibility bus, a keyring) keeps its files
    // with the benchmark's, not in the caller's home.
    fs::path session_home = fs::path(NOVERRA_BENCH_ROOT) / "window" / "session-home";
    fs::create_directories(session_home);
    setenv("HOME", session_home.c_str(), 1);
    std::error_code ec;
    std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) self = argv[0];
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--"), self.data()};
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    return "none (no dbus-run-session: the figures include the app's attempts to start a bus)";
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "window_bench needs a display: run it as xvfb-run -a %s\n", argv[0]);
        return 2;
    }
    const char* bus = ensure_session_bus(argv);
    int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    if (!fs::exists(NOVERRA_CLAUDE_CLI))
        std::printf("note: no Claude Code CLI at %s (scripts/install-deps.sh installs it): the start runs "
                    "without the plugin refresher's calls\n",
                    NOVERRA_CLAUDE_CLI);
    fs::path root = fs::path(NOVERRA_BENCH_ROOT) / "window";
    fs::create_directories(root);
    // The figures stretch with the machine's load: say what it was.
    std::ifstream load("/proc/loadavg");
    std::string l1;
    load >> l1;
    std::printf("load average at start: %s on %u cores\n", l1.c_str(), std::thread::hardware_concurrency());
    std::printf("session bus, as on a desktop: %s\n", bus);
    start_to_first_invoke(root, runs);
    round_trip_and_events(root);
    return 0;
}
