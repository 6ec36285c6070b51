// noverra-devhost: a test-only host for the web interface. It runs the commands
// through the same dispatcher, frame and managed state as the app, over HTTP on
// 127.0.0.1, for the interface's browser tests and outside checks. Never installed,
// never linked into noverra-app.
//
//   NOVERRA_DEVHOST_KEY=<key> noverra-devhost [--port N] [--threads]
//
// POST /invoke/<command>  body: the arguments object; header X-Noverra-Key
//   200 with the answer's JSON, or 400 with {"error": "<text>"}; 403 on a wrong key.
// GET /events?key=<key>   server-sent events, one per app event.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assets.hpp"
#include "commands/frame.hpp"
#include "noverra/db.hpp"
#include "noverra/platform.hpp"
#include "state/start.hpp"
#include "state/threads.hpp"

namespace {

using namespace noverra;
using app::Json;

// Hands every app event to each connected event stream.
class EventHub {
public:
    // One client's mailbox: mu guards pending, and cv wakes the content provider that drains it.
    // Messages leave in the order they were queued.
    struct Stream {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::string> pending;
    };

    // The hub stores only a weak pointer, so the returned pointer decides how long the stream
    // lives. Once the response that holds it is gone, the entry expires and the next publish
    // erases it.
    std::shared_ptr<Stream> join() {
        auto s = std::make_shared<Stream>();
        std::lock_guard lk(mu_);
        streams_.push_back(s);
        return s;
    }

    // Locks are taken in the order mu_, then one stream's mu. The content provider takes only its
    // stream's mu, and it must not call back into the hub while holding it, or the two could
    // deadlock.
    void publish(const std::string& event, const Json& payload) {
        // An event "x" with payload {"n":1} becomes "event: x", "data: {"n":1}" and a blank line
        // that ends the message. The compact dump escapes line breaks inside strings, so the data
        // stays on one line; invalid UTF-8 is replaced instead of throwing.
        std::string message = "event: " + event + "\ndata: " +
                              payload.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
        std::lock_guard lk(mu_);
        for (auto it = streams_.begin(); it != streams_.end();) {
            auto s = it->lock();
            if (!s) {
                it = streams_.erase(it);
                continue;
            }
            {
                std::lock_guard slk(s->mu);
                s->pending.push_back(message);
            }
            s->cv.notify_one();
            ++it;
        }
    }

private:
    std::mutex mu_;
    std::vector<std::weak_ptr<Stream>> streams_;
};

// The longest a quiet stream goes without a write. A provider asleep on cv does not notice that
// its client has left; the write after this wait fails and frees the server thread.
constexpr auto HEARTBEAT = std::chrono::seconds(15);

void answer_json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    devhost::send_plain(res, body, "application/json");
}

void answer_error(httplib::Response& res, int status, const std::string& text) {
    answer_json(res, status, Json{{"error", text}}.dump(-1, ' ', false, Json::error_handler_t::replace));
}

int usage(const char* message) {
    std::fprintf(stderr, "noverra-devhost: %s\nusage: NOVERRA_DEVHOST_KEY=<key> noverra-devhost [--port N] [--threads]\n",
                 message);
    return 2;
}

// Accepts a whole decimal number from 0 to max and leaves out untouched on failure. "80x" fails
// because end stops at the x, "" because end never moves, and a value too large for long long
// through errno, which strtoll sets but never clears, hence the reset before the call.
bool parse_number(const char* text, long long max, long long& out) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long long port = 0;
    bool threads = false;
    app::ThreadTiming timing;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            if (!parse_number(argv[++i], 65535, port)) return usage("--port takes a number from 0 to 65535");
        } else if (a == "--threads") {
            threads = true;
#if NOVERRA_TEST_SWITCHES
        } else if ((a == "--usage-first-wait-ms" || a == "--usage-period-ms") && i + 1 < argc) {
            long long ms = 0;
            // The limit of 2^40 ms is about 1.1e18 ns, so such a wait still fits a 64-bit count of
            // nanoseconds.
            if (!parse_number(argv[++i], 1LL << 40, ms)) return usage("a wait takes milliseconds");
            (a == "--usage-first-wait-ms" ? timing.usage_first_wait : timing.usage_period) =
                std::chrono::milliseconds(ms);
#endif
        } else {
            return usage(("unknown argument " + a).c_str());
        }
    }
    auto key_var = env_var("NOVERRA_DEVHOST_KEY");
    if (!key_var || key_var->empty()) return usage("NOVERRA_DEVHOST_KEY must be set and not empty");
    const std::string key = *key_var;

    auto dir = data_dir();
    auto db = open_database(dir);
    if (!db) {
        std::fprintf(stderr, "could not open the Noverra database: %s\n", db.error().full_form().c_str());
        return 1;
    }
    auto state = app::make_app_state(std::move(db).value(), dir);
    app::AppState& app = *state;

    EventHub hub;
    // Subscribed before setup_app runs, so events raised by what it starts already reach the hub.
    app.events.subscribe([&hub](const std::string& event, const Json& payload) { hub.publish(event, payload); });

    httplib::Server server;
    // Each event stream keeps one of these threads for as long as it is open.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Headers and body go out in separate writes: without this, Nagle's algorithm
    // holds the body back for the peer's delayed acknowledgement (tens of ms).
    server.set_tcp_nodelay(true);

    // Turns the dispatcher's later reply into a blocking HTTP answer: the server thread waits on a
    // future that the pool's thread fills. The arguments are parsed before the name is looked up,
    // so a bad body is reported even for an unknown command.
    server.Post(R"(/invoke/([^/]*))", [&](const httplib::Request& req, httplib::Response& res) {
        if (!app::same_key(req.get_header_value("X-Noverra-Key"), key)) return answer_error(res, 403, "forbidden");
        const std::string name = req.matches[1];
        Json args = Json::object();
        if (!req.body.empty()) {
            auto parsed = app::parse_arguments(name, req.body);
            if (!parsed) return answer_error(res, 400, app::error_text(parsed.error()));
            args = std::move(parsed).value();
        }
        // Shared because a promise cannot be copied: the reply can then be copied along with its
        // callback, and the promise lives until the reply has run.
        auto promise = std::make_shared<std::promise<app::Answer>>();
        auto future = promise->get_future();
        // On an unknown name the reply is never called, so this path must return without waiting
        // on the future.
        if (!app::dispatch_command(app, name, std::move(args),
                                   [promise](app::Answer a) { promise->set_value(std::move(a)); }))
            return answer_error(res, 400, app::not_found_text(name));
        app::Answer answer = future.get();
        if (answer.ok) return answer_json(res, 200, answer.text);
        answer_error(res, 400, answer.text);
    });

    server.Get("/events", [&](const httplib::Request& req, httplib::Response& res) {
        if (!app::same_key(req.get_param_value("key"), key)) return answer_error(res, 403, "forbidden");
        res.set_header("Cache-Control", "no-store");
        // Joined before the greeting goes out, so whatever is published after the client sees the
        // greeting is already being queued for it.
        auto stream = hub.join();
        bool greeted = false;
        // httplib calls this again and again until it returns false. The lambda is mutable so that
        // its own copy of greeted survives from one call to the next.
        res.set_chunked_content_provider("text/event-stream", [stream, greeted](size_t, httplib::DataSink& sink) mutable {
            if (!greeted) {
                greeted = true;
                // A line that starts with a colon is a comment in an event stream, so the page's
                // event handlers never see it. The length sent leaves out the terminating zero.
                static const char hello[] = ": connected\n\n";
                return sink.write(hello, sizeof hello - 1);
            }
            std::unique_lock lk(stream->mu);
            // The predicate catches a message queued before the wait began as well as wakeups
            // without cause. False means the full wait passed with nothing pending.
            if (!stream->cv.wait_for(lk, HEARTBEAT, [&] { return !stream->pending.empty(); })) {
                lk.unlock();
                static const char beat[] = ": \n\n";
                return sink.is_writable() && sink.write(beat, sizeof beat - 1);
            }
            // One message per call: with two queued, the next call finds the predicate true and
            // sends the second at once. The lock is released before the write so that a slow
            // client does not hold up publish.
            std::string message = std::move(stream->pending.front());
            stream->pending.pop_front();
            lk.unlock();
            return sink.write(message.data(), message.size());
        });
    });

    devhost::serve_assets(server, key);

    // Stays 0 when the fixed port cannot be bound, which the check below treats like a failed bind
    // to a free port.
    int bound = 0;
    if (port == 0) {
        bound = server.bind_to_any_port("127.0.0.1");
    } else if (server.bind_to_port("127.0.0.1", static_cast<int>(port))) {
        bound = static_cast<int>(port);
    }
    if (bound <= 0) {
        std::fprintf(stderr, "noverra-devhost: could not listen on 127.0.0.1:%lld\n", port);
        return 1;
    }
    // Started only after the port is bound, so a port already in use ends the program before
    // setup_app has run.
    if (threads) {
        auto started = app::setup_app(app, timing);
        if (!started) {
            std::fprintf(stderr, "noverra-devhost: %s\n", started.error().full_form().c_str());
            return 1;
        }
    }
    // Printed from bound, not port, since with port 0 the number is known only after the bind. The
    // flush matters when stdout is a pipe: the listen call blocks, and the line would stay in the
    // buffer.
    std::printf("http://127.0.0.1:%d/\n", bound);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
