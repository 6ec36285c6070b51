// noverra-app's window for tests and benchmarks: the program's own start (store,
// automatic sync, state, dispatcher and setup step), with two seams it has none of.
//   --events FIFO          each line "<event> <json>" written to FIFO is emitted from a
//                          background thread; an object payload's "sent" becomes the
//                          emitting moment (Unix ms) so a listener can time delivery
//   --report-first-invoke  prints "first-invoke <CLOCK_MONOTONIC ns>" when the page
//                          first calls a command
//   --automation           lets WebKitWebDriver drive the window
//   --page-script FILE     runs FILE's script in the page at document start, after the
//                          bridge's (a benchmark's hooks)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "commands/frame.hpp"
#include "shell/shell.hpp"
#include "state/start.hpp"

namespace {

using namespace noverra;
using namespace noverra::app;

void emit_line(AppState& app, const std::string& line) {
    auto space = line.find(' ');
    std::string event = line.substr(0, space);
    Json payload = space == std::string::npos ? Json() : Json::parse(line.substr(space + 1), nullptr, false);
    if (event.empty() || payload.is_discarded()) return;
    if (payload.is_object() && payload.contains("sent")) {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        payload["sent"] = std::chrono::duration<double, std::milli>(now).count();
    }
    app.events.emit(event, payload);
}

void emit_from(AppState& app, std::string fifo) {
    std::string pending;
    for (;;) {
        int fd = open(fifo.c_str(), O_RDONLY);
        if (fd < 0) return;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                emit_line(app, pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
        close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    WindowOptions options = app_window_options(argc, argv);
    std::string fifo;
    bool report = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--report-first-invoke") == 0) report = true;
        else if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) fifo = argv[++i];
        else if (std::strcmp(argv[i], "--page-script") == 0 && i + 1 < argc) {
            std::ifstream f(argv[++i]);
            if (!f) {
                std::fprintf(stderr, "noverra_window_host: cannot read %s\n", argv[i]);
                return 2;
            }
            options.test_script.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
    }
    auto reported = std::make_shared<std::atomic<bool>>(false);
    options.dispatch = [report, reported, dispatch = options.dispatch](AppState& a, std::string_view name, Json args,
                                                                       Reply reply) {
        if (report && !reported->exchange(true)) {
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            std::printf("first-invoke %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
            std::fflush(stdout);
        }
        return dispatch(a, name, std::move(args), std::move(reply));
    };
    std::unique_ptr<AppState> app;
    auto open_state = [&app, &fifo]() -> AppState* {
        app = open_app_state();
        if (app && !fifo.empty()) std::thread(emit_from, std::ref(*app), fifo).detach();
        return app.get();
    };
    return run_window(open_state, std::move(options));
}
