// The cloud HTTP client against the stand-in service: what the service sees,
// and how every kind of answer (or none) comes back.

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "noverra/cloud.hpp"
#include "noverra/db.hpp"
#include "standin.hpp"
#include "support/fixture.hpp"

namespace noverra::test {
namespace {

using json = nlohmann::json;

const char* const CLIENT_ENV[] = {"NOVERRA_CLOUD_URL", "NOVERRA_SECRETS", "ALL_PROXY", "all_proxy",
                                  "HTTPS_PROXY",       "https_proxy",     "HTTP_PROXY", "http_proxy",
                                  "NO_PROXY",          "no_proxy"};

// Keeps the variables the client reads out of the test and puts them back after.
class CloudEnvTest : public NoverraTest {
protected:
    // NOVERRA_SECRETS is in CLIENT_ENV too, so it must be set after the loop, and before the
    // database is used for secrets. Tests that call plain setenv stick to names in CLIENT_ENV,
    // which env_ has already handled; a test that needs another variable should add it to that
    // list.
    void SetUp() override {
        NoverraTest::SetUp();
        for (const char* k : CLIENT_ENV) env_.unset(k);
        env_.set("NOVERRA_SECRETS", "db");
        db_ = open_db();
    }
    Database db_;

private:
    EnvGuard env_;
};

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
    // Binds a socket, reads back the port it was given and closes it without ever calling listen,
    // so a connection to that port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves sin_port at 0, which asks the kernel to pick any free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads this as the buffer size and writes back the length used, so it must be set
    // before the call.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A bare server on 127.0.0.1 that answers every request with `reply` and keeps
// the request lines and authorization headers it saw.
class RawServer {
public:
    // The handler holds its own copy of `reply`, since the parameter is gone once the constructor
    // returns. It also captures `this`, so the server must stay at one address while it runs.
    explicit RawServer(std::function<void(const httplib::Request&, httplib::Response&)> reply) {
        auto h = [this, reply](const httplib::Request& req, httplib::Response& res) {
            {
                // Handlers run on the server's threads while the test reads the list from its own.
                // The lock covers only the recording, so a slow `reply` does not block seen().
                std::lock_guard lock(mu_);
                // A missing Authorization header reads as an empty string, so "" in the second
                // element means that no token came.
                seen_.push_back({req.method + " " + req.target, req.get_header_value("Authorization")});
            }
            reply(req, res);
        };
        server_.Get(".*", h);
        server_.Post(".*", h);
        // Binding happens before the thread starts, so url() holds the real port as soon as the
        // constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // listen_after_bind blocks until stop() is called, so stopping must come before the join.
    // Destroying a thread that was not joined would end the whole test program.
    ~RawServer() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, so the caller can index it while more requests are being
    // recorded.
    std::vector<std::pair<std::string, std::string>> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> seen_;
};

// ---------------------------------------------------------------------------
// Base address

TEST_F(CloudEnvTest, ServerUrlTakesEnvironmentThenSettingThenDefault) {
    // rfind(prefix, 0) == 0 is a "starts with" test. Only the scheme is checked, so the default
    // host can change without touching this test.
    EXPECT_EQ(cloud_server_url(db_).rfind("https://", 0), 0u) << "built-in default";

    ASSERT_TRUE(set_setting(db_, "cloud.server", "http://127.0.0.1:9/").ok());
    EXPECT_EQ(cloud_server_url(db_), "http://127.0.0.1:9");
    // A stored empty string differs from a missing setting: it does not fall back to the https
    // default.
    ASSERT_TRUE(set_setting(db_, "cloud.server", "").ok());
    EXPECT_EQ(cloud_server_url(db_), "") << "an empty setting counts";

    setenv("NOVERRA_CLOUD_URL", "https://example.test///", 1);
    EXPECT_EQ(cloud_server_url(db_), "https://example.test");
    // The setting is still empty from the step above, so the fall-through ends at "" and not at
    // the default.
    setenv("NOVERRA_CLOUD_URL", "", 1);
    EXPECT_EQ(cloud_server_url(db_), "") << "empty environment ignored, the setting applies";
    // Every trailing slash is trimmed, even when nothing remains.
    setenv("NOVERRA_CLOUD_URL", "///", 1);
    EXPECT_EQ(cloud_server_url(db_), "");
    // cloud_client trims as well, for callers that pass an address directly.
    EXPECT_EQ(cloud_client("https://a.test//", std::nullopt).base, "https://a.test");
}

// ---------------------------------------------------------------------------
// Requests as the service sees them

class CloudClientTest : public CloudEnvTest {
protected:
    CloudStandin service;
    // "tok" was never registered with the service, which is enough when the answer is injected or
    // no connection is made. Tests that need the service itself to accept a token pass one from
    // add_device().
    CloudClient client(std::optional<std::string> token = std::string("tok")) {
        return cloud_client(service.url(), std::move(token));
    }
    // ASSERT_* cannot be used in a function that returns a value, so an empty list records a
    // failure and yields a blank request instead of calling back() on an empty vector.
    SeenRequest last() {
        auto all = service.requests();
        EXPECT_FALSE(all.empty());
        return all.empty() ? SeenRequest{} : all.back();
    }
};

TEST_F(CloudClientTest, PostCarriesAgentTokenTypeAndSortedCompactBody) {
    const std::string token = service.add_device();
    CloudClient c = client(token);
    // The keys are given as since, limit but arrive as limit, since: a nlohmann::json object keeps
    // its keys sorted, and the compact form has no spaces.
    auto page = cloud_call(c, "POST", "/v1/sync/pull", json{{"since", 3}, {"limit", 500}});
    ASSERT_TRUE(page.ok()) << page.error().full_form();
    EXPECT_EQ((*page)["items"], json::array());

    SeenRequest r = last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/sync/pull");
    EXPECT_EQ(r.headers["user-agent"], "Noverra/0.6.10");
    EXPECT_EQ(r.headers["authorization"], "Bearer " + token);
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"limit":500,"since":3})");
    // An Expect header would hold the body back until the server says to continue, which costs a
    // wait when the server does not react to it.
    EXPECT_EQ(r.headers.count("expect"), 0u);
}

TEST_F(CloudClientTest, PostWithoutBodySendsEmptyObjectAndNoTokenMeansNoAuthorization) {
    CloudClient c = client(std::nullopt);
    auto start = cloud_call(c, "POST", "/v1/link/start", json{{"device_name", "box"}});
    ASSERT_TRUE(start.ok()) << start.error().full_form();
    EXPECT_EQ(last().headers.count("authorization"), 0u);

    // The result is left unchecked, as only the shape of the request matters here. A call without
    // a body still sends "{}", so the service always has JSON to read.
    auto none = cloud_call(c, "ANYTHING", "/v1/device/sign-out");
    SeenRequest r = last();
    EXPECT_EQ(r.method, "POST") << "every method but DELETE is a POST";
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
}

TEST_F(CloudClientTest, DeleteSendsNoBodyNoContentTypeEvenWhenGivenOne) {
    CloudClient c = client(service.add_device());
    // The body argument is dropped for DELETE, along with the content type that would describe it.
    auto done = cloud_call(c, "DELETE", "/v1/me", json{{"x", 1}});
    ASSERT_TRUE(done.ok()) << done.error().full_form();
    SeenRequest r = last();
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.count("content-type"), 0u);
    // A missing Content-Length and a length of 0 both mean that there is no body, so either
    // passes.
    EXPECT_EQ(r.headers.count("content-length") ? r.headers["content-length"] : "0", "0");
}

TEST_F(CloudClientTest, GetReadsTheAccountWithoutBody) {
    const std::string token = service.add_device("me@example.com");
    CloudClient c = client(token);
    // GET goes through cloud_request, which returns the raw text for the caller to parse.
    // cloud_call turns every method name except DELETE into a POST.
    auto text = cloud_request(c, HttpMethod::get, "/v1/me");
    ASSERT_TRUE(text.ok()) << text.error().full_form();
    EXPECT_EQ(json::parse(*text)["email"], "me@example.com");
    EXPECT_EQ(last().method, "GET");
    EXPECT_EQ(last().headers.count("content-type"), 0u);
}

// ---------------------------------------------------------------------------
// Answers

struct AnswerCase {
    const char* what;
    int status;
    std::string body;
    std::string content_type;
    uint16_t want_status;
    // The body's "error" value when the body is a JSON object and that value is a string,
    // otherwise "http_error". So {"error":5} gives "http_error", and so does ["error"], which is
    // not an object.
    std::string want_code;
    // The body's "message" when there is one, otherwise the whole body as it came:
    // {"error":"forbidden"} gives the code "forbidden" and its own full text as the message.
    std::string want_message;
};

TEST_F(CloudClientTest, FailedAnswersBecomeApiErrorsShownAsTheirCode) {
    const std::vector<AnswerCase> cases = {
        {"service error", 409, R"({"error":"key_changed","message":"another key"})", "application/json", 409,
         "key_changed", "another key"},
        {"plain text", 404, "no such page", "text/plain", 404, "http_error", "no such page"},
        {"numeric error, no message", 500, R"({"error":5})", "application/json", 500, "http_error", R"({"error":5})"},
        {"error without message", 403, R"({"error":"forbidden"})", "application/json", 403, "forbidden",
         R"({"error":"forbidden"})"},
        {"empty body", 502, "", "text/plain", 502, "http_error", ""},
        {"array body", 400, R"(["error"])", "application/json", 400, "http_error", R"(["error"])"},
    };
    CloudClient c = client();
    for (const auto& k : cases) {
        // One answer is queued for each call, so the cases do not run into each other.
        service.inject({"", k.status, k.body, k.content_type, 0});
        auto r = cloud_call(c, "POST", "/v1/sync/reset");
        ASSERT_FALSE(r.ok()) << k.what;
        const ApiError* e = find_api_error(r.error());
        ASSERT_NE(e, nullptr) << k.what;
        EXPECT_EQ(e->status, k.want_status) << k.what;
        EXPECT_EQ(e->code, k.want_code) << k.what;
        EXPECT_EQ(e->message, k.want_message) << k.what;
        // The printed form of the error is the code alone; the message has to be read from the
        // ApiError.
        EXPECT_EQ(r.error().full_form(), k.want_code) << k.what;
    }
}

TEST_F(CloudClientTest, SuccessBodyMustBeOneJsonValue) {
    CloudClient c = client();
    // An empty 200 answer is an error and not a null value, and a second value after the first is
    // rejected. Whitespace around the value is fine, and the value need not be an object.
    const std::vector<std::pair<std::string, bool>> bodies = {
        {"", false}, {"not json", false}, {"{} {}", false}, {" \n{\"a\":1}\n ", true}, {"[1,2]", true}};
    for (const auto& [body, fine] : bodies) {
        service.inject({"", 200, body, "application/json", 0});
        auto r = cloud_call(c, "POST", "/v1/sync/reset");
        EXPECT_EQ(r.ok(), fine) << "'" << body << "'";
        if (!r.ok()) {
            // This is how callers tell a garbled answer from a refusal by the service:
            // find_api_error returns null for the former.
            EXPECT_EQ(find_api_error(r.error()), nullptr) << "the JSON reader's error, not an ApiError";
            EXPECT_EQ(r.error().full_form().rfind("parse error", 0), 0u) << r.error().full_form();
        }
    }
}

TEST_F(CloudClientTest, AnswersUpToTenMebibytesAreReadLargerOnesAreOffline) {
    CloudClient c = client();
    // Two quotes plus CLOUD_MAX_ANSWER_BYTES - 2 letters make a body of exactly the limit.
    std::string fits = "\"" + std::string(CLOUD_MAX_ANSWER_BYTES - 2, 'a') + "\"";
    service.inject({"", 200, fits, "application/json", 0});
    auto ok = cloud_call(c, "POST", "/v1/sync/reset");
    ASSERT_TRUE(ok.ok()) << ok.error().full_form();
    EXPECT_EQ(ok->get_ref<const std::string&>().size(), CLOUD_MAX_ANSWER_BYTES - 2);

    // One space more is still valid JSON, as the test above shows, so only the size can make this
    // fail.
    service.inject({"", 200, fits + " ", "application/json", 0});
    auto big = cloud_call(c, "POST", "/v1/sync/reset");
    ASSERT_FALSE(big.ok());
    const ApiError* e = find_api_error(big.error());
    ASSERT_NE(e, nullptr);
    // The service did send status 200, but an answer that was not read in full counts as none,
    // hence 0.
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(e->code, "offline");
}

TEST_F(CloudClientTest, ServerThatNeverAnswersIsOfflineAfterTheCallLimit) {
    CloudClient c = client();
    c.timeout_ms = 300;
    service.inject({"", 200, "{}", "application/json", -1});
    auto t0 = std::chrono::steady_clock::now();
    auto r = cloud_call(c, "POST", "/v1/sync/pull", json{{"limit", 1}, {"since", 0}});
    auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_form(), "offline");
    EXPECT_EQ(find_api_error(r.error())->status, 0);
    // The lower bound shows that the call waited instead of failing at once, with 50 ms of slack
    // under the 300 ms limit. The upper bound is loose so that a busy machine still passes.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(CloudClientTest, RefusedConnectionIsOffline) {
    CloudClient c = cloud_client("http://127.0.0.1:" + std::to_string(closed_port()), std::string("t"));
    auto r = cloud_call(c, "POST", "/v1/sync/reset");
    ASSERT_FALSE(r.ok());
    const ApiError* e = find_api_error(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "offline");
    EXPECT_EQ(e->status, 0);
    // Only the presence of a reason is checked, not its wording.
    EXPECT_FALSE(e->message.empty());
}

TEST_F(CloudClientTest, AddressesThatCannotBeUsedFailBeforeAnyRequest) {
    struct Case {
        std::string base;
        bool api_error;  // "offline" rather than the plain refusal
        std::string wanted;
    };
    // Two groups. An address without an http or https scheme gives "offline"; plain http to a host
    // that is not loopback gives a refusal that is not an ApiError. The last two show that the
    // whole host name is compared: "127.0.0.1.example.test" begins like loopback but is an
    // ordinary DNS name.
    const std::vector<Case> cases = {
        {"", true, "offline"},
        {"example.test", true, "offline"},
        {"ftp://127.0.0.1:21", true, "offline"},
        {"file:///etc", true, "offline"},
        // The token and the items would cross the network in clear text.
        {"http://example.test", false, "refusing plain http:// to example.test"},
        {"http://10.0.0.1:8080", false, "refusing plain http:// to 10.0.0.1"},
        {"HTTP://192.168.1.2", false, "refusing plain http:// to 192.168.1.2"},
        {"http://127.0.0.1.example.test", false, "refusing plain http://"},
        {"http://localhost.example.test", false, "refusing plain http://"},
    };
    for (const auto& k : cases) {
        CloudClient c = cloud_client(k.base, std::string("secret-token"));
        auto r = cloud_call(c, "POST", "/v1/sync/reset");
        ASSERT_FALSE(r.ok()) << k.base;
        EXPECT_EQ(find_api_error(r.error()) != nullptr, k.api_error) << k.base;
        // Compared as a prefix, since the refusal text may go on after the host.
        EXPECT_EQ(r.error().full_form().rfind(k.wanted, 0), 0u) << k.base << ": " << r.error().full_form();
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(CloudClientTest, PlainHttpReachesLoopbackByAnyName) {
    for (std::string host : {"127.0.0.1", "localhost", "LOCALHOST"}) {
        CloudClient c = cloud_client("HTTP://" + host + ":" + std::to_string(service.port()), std::nullopt);
        auto r = cloud_call(c, "POST", "/v1/link/start", json{{"device_name", "x"}});
        EXPECT_TRUE(r.ok()) << host << ": " << r.error().full_form();
    }
}

TEST_F(CloudClientTest, AuthorizedClientNeedsAStoredTokenAndAnEmptyOneCounts) {
    auto none = authorized_client(db_);
    ASSERT_FALSE(none.ok());
    const ApiError* e = find_api_error(none.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, 401);
    EXPECT_EQ(e->code, "signed_out");
    EXPECT_EQ(e->message, "not signed in");

    // Set before the next authorized_client call, which reads the address from the environment.
    // The added slash shows that trimming applies on this path too.
    setenv("NOVERRA_CLOUD_URL", (service.url() + "/").c_str(), 1);
    // Only a missing secret means signed out; an empty one still produces a client with a token.
    ASSERT_TRUE(secret_set(db_, SECRET_TOKEN, "").ok());
    auto empty = authorized_client(db_);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->token, std::optional<std::string>(""));
    EXPECT_EQ(empty->base, service.url());

    const std::string token = service.add_device();
    ASSERT_TRUE(secret_set(db_, SECRET_TOKEN, token).ok());
    auto c = authorized_client(db_);
    ASSERT_TRUE(c.ok());
    auto me = cloud_request(*c, HttpMethod::get, "/v1/me");
    ASSERT_TRUE(me.ok()) << me.error().full_form();
    EXPECT_EQ(last().headers["authorization"], "Bearer " + token);
}

TEST_F(CloudClientTest, AuthorizationNeverFollowsARedirectToAnotherServer) {
    // Declared before `redirecting`, whose handler refers to it. Locals are destroyed in reverse
    // order, so the server that uses the reference stops first.
    RawServer elsewhere([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    RawServer redirecting([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/v1/here") {
            res.set_content("{\"same\":true}", "application/json");
            return;
        }
        // 307 keeps the method and body, so a followed request still shows up as a POST.
        res.status = 307;
        res.set_header("Location", req.path == "/v1/same" ? "/v1/here" : elsewhere.url() + "/v1/landed");
    });
    CloudClient c = cloud_client(redirecting.url(), std::string("secret-token"));

    auto moved = cloud_call(c, "POST", "/v1/sync/reset");
    ASSERT_TRUE(moved.ok()) << moved.error().full_form();
    ASSERT_EQ(elsewhere.seen().size(), 1u);
    EXPECT_EQ(elsewhere.seen()[0].first, "POST /v1/landed");
    EXPECT_EQ(elsewhere.seen()[0].second, "") << "the token went to another server";

    auto same = cloud_call(c, "POST", "/v1/same");
    ASSERT_TRUE(same.ok()) << same.error().full_form();
    // This server has now seen three requests: the reset, /v1/same and the followed /v1/here. The
    // last one must still carry the token.
    EXPECT_EQ(redirecting.seen().back(), std::make_pair(std::string("POST /v1/here"), std::string("Bearer secret-token")));
}

TEST_F(CloudClientTest, ProxyIsTheFirstSetVariableInOurOrder) {
    auto answer = [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); };
    RawServer first(answer);
    RawServer second(answer);
    // Nothing listens at the target itself: only a proxy can answer.
    const std::string target = "http://127.0.0.1:" + std::to_string(closed_port());
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        int expected;  // 1: first, 2: second, 0: direct (offline)
    };
    // Each pair sets an earlier name against a later one, giving ALL, HTTPS, HTTP, with upper case
    // before lower for HTTP. In the last case NO_PROXY hides no_proxy: it names only example.test,
    // so the target is not exempt and the call goes through the proxy.
    const std::vector<Case> cases = {
        {{{"ALL_PROXY", first.url()}, {"http_proxy", second.url()}}, 1},
        {{{"all_proxy", first.url()}, {"HTTPS_PROXY", second.url()}}, 1},
        {{{"HTTPS_PROXY", first.url()}, {"HTTP_PROXY", second.url()}}, 1},
        {{{"https_proxy", first.url()}}, 1},
        {{{"HTTP_PROXY", first.url()}, {"http_proxy", second.url()}}, 1},
        {{{"http_proxy", second.url()}}, 2},
        {{{"ALL_PROXY", first.url()}, {"NO_PROXY", "127.0.0.1"}}, 0},
        {{{"ALL_PROXY", first.url()}, {"no_proxy", "127.0.0.1"}}, 0},
        {{{"ALL_PROXY", first.url()}, {"NO_PROXY", "example.test"}, {"no_proxy", "127.0.0.1"}}, 1},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Clears what the previous case set; otherwise its variables would still take part in the
        // choice.
        for (const char* k : CLIENT_ENV) unsetenv(k);
        for (const auto& [k, v] : cases[i].env) setenv(k, v.c_str(), 1);
        // Both servers live through all the cases and their lists keep growing, so each case
        // compares the growth and not the total.
        const size_t before1 = first.seen().size(), before2 = second.seen().size();
        CloudClient c = cloud_client(target, std::nullopt);
        c.timeout_ms = 5000;
        auto r = cloud_call(c, "POST", "/v1/sync/reset");
        // A direct call reaches the closed port and fails, so success proves that a proxy
        // answered.
        EXPECT_EQ(r.ok(), cases[i].expected != 0) << "case " << i;
        EXPECT_EQ(first.seen().size() - before1, cases[i].expected == 1 ? 1u : 0u) << "case " << i;
        EXPECT_EQ(second.seen().size() - before2, cases[i].expected == 2 ? 1u : 0u) << "case " << i;
    }
}

}  // namespace
}  // namespace noverra::test
