/*
 * Serves the endpoints from maps held in memory, and can also start and stop such a server as a
 * child process. A request enters through handle, which takes the one mutex, records /v1/ calls,
 * lets a queued injection take over the answer, and otherwise parses the body and passes it to
 * service or control. Both return a Reply that write sends as JSON. The public methods that touch
 * this state take the same mutex, so a test can drive it from its own thread while workers answer.
 * The destructor must wake hanging requests before it can join the server thread.
 */
#include "standin.hpp"

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace noverra::test {

namespace {

using json = nlohmann::json;

constexpr int64_t LINK_LIFETIME_S = 600;
// A push of 201 items is refused whole, before anything is stored. The error text in push repeats
// this number.
constexpr size_t PUSH_LIMIT = 200;
// A larger limit in a pull is cut to this, not refused.
constexpr int64_t PULL_LIMIT = 1000;

// A deleted item stays stored with deleted set, so pull can carry the deletion to other devices.
// The device field holds the id of the last device to store the item, not its token.
struct Item {
    std::string id;
    int64_t rev = 0;
    int64_t ts = 0;
    std::string device;
    bool deleted = false;
    std::string payload;
};

// Pull answers, rejected push items and the control state share this shape, so a change to a field
// reaches all three.
json item_json(const Item& it) {
    return {{"id", it.id}, {"rev", it.rev}, {"ts", it.ts}, {"device", it.device}, {"deleted", it.deleted},
            {"payload", it.payload}};
}

// key_id is empty until /v1/me/key sets it, and again after a reset; push is refused while it is
// empty.
struct Account {
    std::optional<std::string> key_id;
    std::map<std::string, Item> items;
};

struct Device {
    std::string email;
    std::string id;
    std::string name;
};

// A link starts pending, is approved by the control surface, and is consumed by the poll that
// hands out its token.
struct Link {
    std::string id;
    std::string secret;
    std::string code;
    std::string device_name;
    int64_t expires_at_ms = 0;
    // Set only by the expire control. A link that runs out of time keeps false here; link_poll
    // finds that out from expires_at_ms.
    bool expired = false;
    bool consumed = false;
    std::optional<std::string> approved_email;
};

// This is wall-clock time, so setting the system clock moves link expiry.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The defaults make "return {}" the plain success answer: status 200 with an empty object.
struct Reply {
    int status = 200;
    json body = json::object();
};

Reply fail(int status, const std::string& code, const std::string& message) {
    return {status, {{"error", code}, {"message", message}}};
}

// Accepts exactly 32 lower-case hex digits; capitals are refused. The type is tested first because
// get_ref throws when the value is not a string.
bool is_key_id(const json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

struct CloudStandin::Impl {
    httplib::Server server;
    std::thread thread;
    // Lets the constructor stop waiting if the listen loop ends before it was ever seen running.
    std::atomic<bool> listen_ended{false};
    // Written before the server thread starts and not changed after, so it is read without the
    // mutex.
    int port = 0;

    // Guards stopping and the fields from rev down to seen. The member functions below expect the
    // caller to hold it, except handle, which takes it.
    mutable std::mutex mu;
    std::condition_variable stopped_cv;
    bool stopping = false;

    // The last value handed out, shared by all accounts, so one account can see gaps. The first
    // stored item gets 1, so a pull since 0 returns from the start.
    int64_t rev = 0;
    // Links, secrets, tokens and devices draw from this one counter, so the numbers under one
    // prefix are not consecutive.
    uint64_t counter = 0;
    bool own_items_back = true;
    std::map<std::string, Account> accounts;
    std::map<std::string, Device> tokens;  // bearer token -> device
    // Kept in order of creation and never removed, so a used link can still be found and answered
    // as expired.
    std::vector<Link> links;
    // Searched from the front and used once each: two injections for one path answer two
    // successive calls in the order they were queued.
    std::deque<Injection> injections;
    std::vector<SeenRequest> seen;

    // Identifiers only need to be unique within one stand-in.
    std::string next_id(const std::string& prefix) { return prefix + std::to_string(++counter); }

    // An id wins over a code, and a code is not tried when the id matches nothing. Lookup by id or
    // code also finds expired and consumed links; only the search with neither skips them. It
    // walks backwards to meet the newest first. The pointer goes stale once links grows, so use it
    // under the same lock.
    Link* find_link(const std::string& link_id, const std::string& code) {
        for (auto it = links.rbegin(); it != links.rend(); ++it) {
            if (!link_id.empty() ? it->id == link_id
                                 : !code.empty() ? it->code == code
                                                 : (!it->expired && !it->consumed && !it->approved_email))
                return &*it;
        }
        return nullptr;
    }

    // Creates the account on first use and leaves an existing one, with its key and items,
    // untouched. Each call makes a new device, even for the same e-mail and name.
    std::string add_device_locked(const std::string& email, const std::string& name) {
        accounts.try_emplace(email);
        std::string token = "tok-" + next_id("") + "-" + std::to_string(now_ms());
        tokens[token] = Device{email, next_id("device-"), name};
        return token;
    }

    // ---- the service ----------------------------------------------------

    Reply service(const std::string& method, const std::string& path, const json& body, const std::string& auth) {
        // Linking comes before the token check because the client has no token yet.
        if (method == "POST" && path == "/v1/link/start") return link_start(body);
        if (method == "POST" && path == "/v1/link/poll") return link_poll(body);

        // Checked before the token, so an unknown endpoint answers 404 even to a signed-out
        // client. The method counts too: GET /v1/sync/push is 404. A new endpoint needs an entry
        // here and its own branch below, since whatever no branch takes ends up in push.
        static const std::vector<std::pair<std::string, std::string>> authed = {
            {"GET", "/v1/me"},          {"POST", "/v1/me/key"},     {"DELETE", "/v1/me"},
            {"POST", "/v1/device/sign-out"}, {"POST", "/v1/sync/pull"}, {"POST", "/v1/sync/push"},
            {"POST", "/v1/sync/reset"}};
        if (std::find(authed.begin(), authed.end(), std::make_pair(method, path)) == authed.end())
            return fail(404, "not_found", "no such endpoint: " + method + " " + path);

        const std::string prefix = "Bearer ";
        auto dev = auth.rfind(prefix, 0) == 0 ? tokens.find(auth.substr(prefix.size())) : tokens.end();
        if (dev == tokens.end()) return fail(401, "signed_out", "the token is not valid");
        // Copies, because sign-out and account deletion erase the map entry that dev points to.
        const std::string token = dev->first;
        const Device device = dev->second;
        // This finds an existing account: add_device_locked creates it along with the token, and
        // deleting an account drops its tokens.
        Account& account = accounts[device.email];

        if (path == "/v1/me" && method == "GET") {
            // Counts payloads only, including those of items marked deleted.
            int64_t bytes = 0;
            for (const auto& [id, it] : account.items) bytes += static_cast<int64_t>(it.payload.size());
            return {200,
                    {{"email", device.email},
                     {"sync",
                      {{"key_id", account.key_id ? json(*account.key_id) : json(nullptr)},
                       {"items", account.items.size()},
                       {"bytes", bytes}}}}};
        }
        if (path == "/v1/me/key") {
            // value() throws on anything but an object, so is_object has to come first, here and
            // in the other checks. A missing field becomes null and fails the type test.
            if (!body.is_object() || !is_key_id(body.value("key_id", json()))) return bad("key_id");
            std::string id = body["key_id"];
            // Sending the same key again succeeds. Another key is accepted only after a reset,
            // which also clears the items.
            if (account.key_id && *account.key_id != id)
                return fail(409, "key_changed", "the account already has another sync key");
            account.key_id = id;
            return {};
        }
        if (path == "/v1/me" && method == "DELETE") {
            const std::string email = device.email;
            accounts.erase(email);
            // Signs out every device of the account, not just the caller; erase returns the next
            // iterator, so the loop goes on safely past a removed entry.
            for (auto it = tokens.begin(); it != tokens.end();) it = it->second.email == email ? tokens.erase(it) : ++it;
            return {};
        }
        if (path == "/v1/device/sign-out") {
            tokens.erase(token);
            return {};
        }
        if (path == "/v1/sync/reset") {
            // Tokens stay valid and rev is not restarted, so items pushed after a reset still lie
            // above any rev a client remembers.
            account.key_id.reset();
            account.items.clear();
            return {};
        }
        if (path == "/v1/sync/pull") return pull(account, device, body);
        return push(account, device, body);
    }

    static Reply bad(const std::string& what) { return fail(400, "bad_request", "missing or invalid " + what); }

    Reply link_start(const json& body) {
        if (!body.is_object() || !body.value("device_name", json()).is_string()) return bad("device_name");
        Link link;
        link.id = next_id("link-");
        link.secret = "secret-" + next_id("") + "-" + std::to_string(now_ms());
        link.code = "CODE-" + std::to_string(1000 + counter);
        link.device_name = body["device_name"];
        link.expires_at_ms = now_ms() + LINK_LIFETIME_S * 1000;
        links.push_back(link);
        return {200,
                {{"code", link.code},
                 {"url", "http://127.0.0.1:" + std::to_string(port) + "/link/" + link.code},
                 {"link_id", link.id},
                 {"secret", link.secret},
                 {"expires_in", LINK_LIFETIME_S}}};
    }

    Reply link_poll(const json& body) {
        if (!body.is_object() || !body.value("link_id", json()).is_string() || !body.value("secret", json()).is_string())
            return bad("link_id or secret");
        Link* link = find_link(body["link_id"], {});
        if (!link) return fail(404, "not_found", "no such link");
        // Tested before expiry, so a wrong secret gets 403 whatever state the link is in.
        if (link->secret != body["secret"]) return fail(403, "bad_secret", "the link secret does not match");
        if (link->expired || link->consumed || now_ms() > link->expires_at_ms)
            return fail(410, "link_expired", "the link has expired");
        if (!link->approved_email) return {200, {{"status", "pending"}}};
        // Set under the same lock as the test above, so two polls at once cannot both get a token.
        link->consumed = true;
        // The account comes into being here, not at approval, if the e-mail is new.
        std::string token = add_device_locked(*link->approved_email, link->device_name);
        return {200, {{"status", "approved"}, {"token", token}, {"email", *link->approved_email}}};
    }

    // Pages by rev. With items at rev 3, 5 and 9, since 3 and limit 1 return 5 with more true;
    // since 5 then returns 9 with more false.
    Reply pull(Account& account, const Device& device, const json& body) {
        if (!body.is_object() || !body.value("limit", json()).is_number_integer()) return bad("limit");
        if (!body.value("since", json()).is_number_integer()) return bad("since");
        // A limit of 0 or below becomes 1, and 5000 becomes 1000.
        const int64_t limit = std::clamp<int64_t>(body["limit"].get<int64_t>(), 1, PULL_LIMIT);
        const int64_t since = body["since"].get<int64_t>();
        std::vector<const Item*> due;
        for (const auto& [id, it] : account.items)
            if (it.rev > since && (own_items_back || it.device != device.id)) due.push_back(&it);
        // The map is ordered by id. Without this sort a cut page could hold a high rev and leave
        // out a lower one, which the client's next since would then skip.
        std::sort(due.begin(), due.end(), [](const Item* a, const Item* b) { return a->rev < b->rev; });
        json items = json::array();
        for (size_t i = 0; i < due.size() && static_cast<int64_t>(i) < limit; ++i) items.push_back(item_json(*due[i]));
        // Counted after the filter, so a device's own hidden items do not make more true.
        return {200, {{"items", items}, {"more", static_cast<int64_t>(due.size()) > limit}}};
    }

    // All checks come before the first store, so a refused push changes nothing. After them, each
    // item is accepted or rejected by itself.
    Reply push(Account& account, const Device& device, const json& body) {
        if (!body.is_object() || !body.value("key_id", json()).is_string()) return bad("key_id");
        if (!body.value("items", json()).is_array()) return bad("items");
        if (body["items"].size() > PUSH_LIMIT) return fail(400, "too_many_items", "at most 200 items per push");
        for (const auto& it : body["items"]) {
            if (!it.is_object() || !it.value("id", json()).is_string() || !it.value("payload", json()).is_string() ||
                !it.value("ts", json()).is_number_integer() || !it.value("deleted", json()).is_boolean())
                return bad("push item");
        }
        if (!account.key_id) return fail(409, "no_key", "the account has no sync key");
        if (*account.key_id != body["key_id"]) return fail(409, "key_changed", "the account's sync key was replaced");

        json accepted = json::array();
        json rejected = json::array();
        for (const auto& it : body["items"]) {
            const std::string id = it["id"];
            auto found = account.items.find(id);
            // Only a strictly newer stored version wins: stored ts 100 rejects 99, while 100 and
            // 101 replace it. The stored item goes back in the answer. An id repeated within one
            // push is compared with the version stored a moment before.
            if (found != account.items.end() && found->second.ts > it["ts"].get<int64_t>()) {
                rejected.push_back(item_json(found->second));
                continue;
            }
            // Only accepted items use up a rev. A replaced item gets a new one and so moves to the
            // end of the pull order.
            Item stored{id, ++rev, it["ts"].get<int64_t>(), device.id, it["deleted"].get<bool>(), it["payload"]};
            account.items[id] = stored;
            accepted.push_back({{"id", id}, {"rev", stored.rev}});
        }
        return {200, {{"accepted", accepted}, {"rejected", rejected}}};
    }

    // ---- the control surface over HTTP ------------------------------------

    Reply control(const std::string& method, const std::string& path, const json& body) {
        // A field that is missing or not a string reads as empty, which the callers below treat as
        // not given.
        auto text = [&](const char* name) {
            return body.is_object() && body.value(name, json()).is_string() ? body[name].get<std::string>()
                                                                            : std::string();
        };
        if (method == "GET" && path == "/_control/requests") {
            json out = json::array();
            for (const auto& r : seen)
                out.push_back({{"method", r.method}, {"path", r.path}, {"headers", r.headers}, {"body", r.body}});
            return {200, out};
        }
        if (method == "GET" && path == "/_control/state") return {200, state_locked()};
        if (method != "POST") return fail(404, "not_found", "no such control");
        if (path == "/_control/requests/clear") {
            seen.clear();
            return {};
        }
        if (path == "/_control/approve") {
            std::string email = text("email");
            Link* link = find_link(text("link_id"), text("code"));
            if (!link) return fail(404, "not_found", "no such link");
            link->approved_email = email.empty() ? "user@example.com" : email;
            return {};
        }
        if (path == "/_control/expire") {
            Link* link = find_link(text("link_id"), text("code"));
            if (!link) return fail(404, "not_found", "no such link");
            link->expired = true;
            return {};
        }
        if (path == "/_control/inject") {
            Injection inj;
            inj.path = text("path");
            if (body.is_object() && body.value("status", json()).is_number_integer()) inj.status = body["status"];
            // Tests for presence rather than emptiness, so "" gives an empty answer while a
            // missing field keeps the default "{}".
            if (body.is_object() && body.contains("body")) inj.body = text("body");
            if (!text("content_type").empty()) inj.content_type = text("content_type");
            if (body.is_object() && body.value("hang_ms", json()).is_number_integer()) inj.hang_ms = body["hang_ms"];
            injections.push_back(inj);
            return {};
        }
        if (path == "/_control/own_items") {
            // A missing "on" counts as false.
            own_items_back = body.is_object() && body.value("on", false);
            return {};
        }
        if (path == "/_control/device") {
            std::string email = text("email");
            std::string name = text("device_name");
            std::string token = add_device_locked(email.empty() ? "user@example.com" : email,
                                                  name.empty() ? "test" : name);
            return {200, {{"token", token}, {"device", tokens[token].id}}};
        }
        return fail(404, "not_found", "no such control");
    }

    // The caller holds the mutex. Items marked deleted are listed too.
    json state_locked() const {
        json accounts_out = json::array();
        for (const auto& [email, account] : accounts) {
            std::vector<const Item*> items;
            for (const auto& [id, it] : account.items) items.push_back(&it);
            std::sort(items.begin(), items.end(), [](const Item* a, const Item* b) { return a->rev < b->rev; });
            json list = json::array();
            for (const Item* it : items) list.push_back(item_json(*it));
            accounts_out.push_back({{"email", email},
                                    {"key_id", account.key_id ? json(*account.key_id) : json(nullptr)},
                                    {"items", list}});
        }
        return {{"rev", rev}, {"accounts", accounts_out}};
    }

    // ---- one HTTP request -------------------------------------------------

    void handle(const httplib::Request& req, httplib::Response& res) {
        // A unique_lock, because the waits below must release it while a request hangs. Otherwise
        // it is held to the end, so requests are answered one at a time.
        std::unique_lock lock(mu);
        const bool is_service = req.path.rfind("/v1/", 0) == 0;
        if (is_service) {
            // Recorded before injections and parsing, so calls with an injected answer or an
            // unreadable body are seen as well.
            SeenRequest r{req.method, req.path, {}, req.body};
            for (const auto& [name, value] : req.headers) {
                // httplib adds these entries to the headers itself; the client did not send them.
                if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                    continue;
                std::string lower = name;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // When a header is repeated, the last value stays.
                r.headers[lower] = value;
            }
            seen.push_back(std::move(r));

            auto inj = std::find_if(injections.begin(), injections.end(),
                                    [&](const Injection& i) { return i.path.empty() || i.path == req.path; });
            if (inj != injections.end()) {
                // Copied and removed before the wait: the wait releases the mutex, and other
                // requests may then change the deque and invalidate the iterator. It also keeps
                // the next call from taking the same injection.
                Injection chosen = *inj;
                injections.erase(inj);
                if (chosen.hang_ms != 0) {
                    auto done = [&] { return stopping; };
                    if (chosen.hang_ms < 0)
                        stopped_cv.wait(lock, done);
                    else
                        stopped_cv.wait_for(lock, std::chrono::milliseconds(chosen.hang_ms), done);
                    // On shutdown a never-answer request leaves without its injected reply, while
                    // a timed one that is cut short still sends it.
                    if (stopping && chosen.hang_ms < 0) return;
                }
                res.status = chosen.status;
                res.set_content(chosen.body, chosen.content_type);
                return;
            }
        }

        json body = json::object();
        if (!req.body.empty()) {
            // With exceptions turned off, a parse error comes back as a discarded value. An empty
            // body never gets here and counts as {}.
            body = json::parse(req.body, nullptr, false);
            if (body.is_discarded()) {
                write(res, fail(400, "bad_request", "the body is not JSON"));
                return;
            }
        }
        if (is_service)
            write(res, service(req.method, req.path, body, req.get_header_value("Authorization")));
        else if (req.path.rfind("/_control/", 0) == 0)
            write(res, control(req.method, req.path, body));
        else
            write(res, fail(404, "not_found", "no such page"));
    }

    static void write(httplib::Response& res, const Reply& reply) {
        res.status = reply.status;
        res.set_content(reply.body.dump(), "application/json");
    }
};

CloudStandin::CloudStandin(int port) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    // A hanging request holds its worker for the whole wait, so the pool must be larger than the
    // number of calls a test leaves hanging.
    s.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // The benchmark measures calls on one kept connection.
    s.server.set_keep_alive_max_count(1'000'000);
    // A kept connection holds a worker, and stopping waits for it this long.
    s.server.set_keep_alive_timeout(1);
    // Headers and body go out in two writes; waiting for the client's delayed
    // acknowledgement would add 40 ms to every answer.
    s.server.set_tcp_nodelay(true);
    // Every path of the four methods goes to handle, which does the routing. The captured Impl
    // lives on the heap and outlasts the server thread, which the destructor joins.
    auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
    s.server.Get(".*", handler);
    s.server.Post(".*", handler);
    s.server.Delete(".*", handler);
    s.server.Put(".*", handler);
    // Binding happens on the caller's thread, so the port is known on return and a failure can be
    // thrown while there is no thread to join.
    if (port == 0) {
        s.port = s.server.bind_to_any_port("127.0.0.1");
    } else if (s.server.bind_to_port("127.0.0.1", port)) {
        s.port = port;
    } else {
        s.port = -1;
    }
    if (s.port <= 0) throw std::runtime_error("the cloud stand-in could not listen on 127.0.0.1");
    // The socket already listens: calls made before the thread accepts wait in its queue.
    s.thread = std::thread([&s] {
        s.server.listen_after_bind();
        s.listen_ended = true;
    });
    // The server's stop() does nothing until its loop has begun: a stand-in
    // destroyed at once would leave that loop running and its thread unjoinable.
    while (!s.server.is_running() && !s.listen_ended) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

CloudStandin::~CloudStandin() {
    {
        // Set under the mutex so that a request about to wait cannot check the flag, miss the
        // notification and sleep on.
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->stopped_cv.notify_all();
    // The listen loop ends only when its workers have finished, which is why the hanging ones are
    // woken first.
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int CloudStandin::port() const { return impl_->port; }
std::string CloudStandin::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// The client learns of the approval, and gets its token, at its next poll.
bool CloudStandin::approve(const std::string& link_id, const std::string& code, const std::string& email) {
    std::lock_guard lock(impl_->mu);
    Link* link = impl_->find_link(link_id, code);
    if (!link) return false;
    link->approved_email = email;
    return true;
}

// Wins over an approval not yet collected, since link_poll tests expiry first.
bool CloudStandin::expire(const std::string& link_id, const std::string& code) {
    std::lock_guard lock(impl_->mu);
    Link* link = impl_->find_link(link_id, code);
    if (!link) return false;
    link->expired = true;
    return true;
}

void CloudStandin::inject(Injection injection) {
    std::lock_guard lock(impl_->mu);
    impl_->injections.push_back(std::move(injection));
}

void CloudStandin::set_own_items_back(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->own_items_back = on;
}

std::string CloudStandin::add_device(const std::string& email, const std::string& device_name) {
    std::lock_guard lock(impl_->mu);
    return impl_->add_device_locked(email, device_name);
}

// Returns a copy, which stays steady while workers record more requests.
std::vector<SeenRequest> CloudStandin::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->seen;
}

void CloudStandin::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->seen.clear();
}

nlohmann::json CloudStandin::state() const {
    std::lock_guard lock(impl_->mu);
    return impl_->state_locked();
}

// Blocks until the child has printed a line or closed its output. If the pipe or the spawn fails,
// pid stays -1 and url stays empty.
StandinProcess::StandinProcess(const std::string& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 1 does not inherit close-on-exec, so the child keeps it as its output
    // while both original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ) == 0) pid = child;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now; with it open, the read below would never see the
    // end of the pipe if the child died without printing.
    std::string line;
    char c = 0;
    while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    // Any other output leaves url empty, but pid stays set, so stop still ends and reaps the
    // child.
    if (line.rfind("http://", 0) == 0) url = line;
}

StandinProcess::~StandinProcess() { stop(); }

// Returns -1 when there is no child, which includes a second call. The destructor can therefore
// follow an explicit stop.
int StandinProcess::stop() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    int status = 0;
    // A signal in this process can interrupt the wait, so it is taken up again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Cleared so that a later call cannot signal another process that has been given the same pid.
    pid = -1;
    // A child that returns normally gives its own status; one killed by SIGTERM gives 128 + 15 =
    // 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace noverra::test
