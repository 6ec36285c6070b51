// The test host over HTTP: its key, its answers and its event stream.
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "app/support/app_fixture.hpp"
#include "support/child.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string KEY = "test-key-0123456789";

// The host runs as a real process, one for each start(), and tests talk to it only over HTTP, its
// output and the files it shares.
class DevhostTest : public NoverraTest {
protected:
    void TearDown() override {
        host.reset();
        NoverraTest::TearDown();
    }
    // Returns a fresh value each time, so a test can change the environment before starting the
    // process.
    RunOptions options(const std::vector<std::string>& args) const {
        RunOptions o;
        o.argv = {NOVERRA_DEVHOST_BIN};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = child_env();
        o.env["NOVERRA_DEVHOST_KEY"] = KEY;
        o.cwd = root;
        return o;
    }
    // Starts the host and reads its ready line.
    void start(const std::vector<std::string>& args = {}) {
        host = std::make_unique<Child>(options(args));
        auto line = host->read_line(10000);
        ASSERT_TRUE(line.has_value()) << host->err();
        ready_line = *line;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(ready_line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)"))) << ready_line;
        port = std::stoi(m[1]);
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_read_timeout(30, 0);
    }
    // Three cases: the right key by default, an empty header for "", and no header at all for
    // nullopt.
    httplib::Result invoke(const std::string& name, const std::string& body = "{}",
                           std::optional<std::string> key = KEY) {
        httplib::Headers headers;
        if (key) headers.emplace("X-Noverra-Key", *key);
        return client->Post(("/invoke/" + name).c_str(), headers, body, "application/json");
    }
    // Skips while the command's body is still the placeholder.
    bool placeholder(const httplib::Result& r, const std::string& name) {
        // Only reports the case. The callers skip for themselves, because GTEST_SKIP returns just
        // from the function it stands in.
        return r && r->status == 400 && r->body == Json{{"error", name + ": not available yet"}}.dump();
    }

    std::unique_ptr<Child> host;
    std::unique_ptr<httplib::Client> client;
    std::string ready_line;
    int port = 0;
};

TEST_F(DevhostTest, RefusesToStartWithoutAKey) {
    // Null stands for an unset variable and "" for one set to nothing; the cast gives both list
    // elements the same type.
    for (const char* key : {static_cast<const char*>(nullptr), ""}) {
        RunOptions o = options({});
        if (key == nullptr)
            o.env.erase("NOVERRA_DEVHOST_KEY");
        else
            o.env["NOVERRA_DEVHOST_KEY"] = key;
        // The host has to exit by itself here, with nothing on standard output that could be taken
        // for a ready line.
        RunResult r = run_process(o);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("NOVERRA_DEVHOST_KEY"), std::string::npos) << r.err;
    }
}

TEST_F(DevhostTest, PrintsOneLoopbackAddressAndListensOnlyThere) {
    start();
    EXPECT_FALSE(host->read_line(200).has_value()) << "a second line on standard output";
    // Bound to the loopback address itself, not to every interface.
    std::ifstream tcp("/proc/net/tcp");
    std::string all((std::istreambuf_iterator<char>(tcp)), std::istreambuf_iterator<char>());
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    char any[32];
    std::snprintf(any, sizeof any, "00000000:%04X", port);
    EXPECT_NE(all.find(local), std::string::npos);
    EXPECT_EQ(all.find(any), std::string::npos);
}

TEST_F(DevhostTest, AMissingOrWrongKeyIsRefusedWith403AndRunsNothing) {
    start();
    // No key, an empty one, the right one with a character too many, and one of the right length
    // that differs only in its last character; a comparison of prefixes or lengths would let one
    // through.
    for (std::optional<std::string> key : {std::optional<std::string>{}, std::optional<std::string>{""},
                                           std::optional<std::string>{KEY + "x"},
                                           std::optional<std::string>{KEY.substr(0, KEY.size() - 1) + "y"}}) {
        auto r = invoke("finish_onboarding", "{}", key);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
    }
    // The event stream takes its key from the query instead of the header, so it needs a check of
    // its own.
    auto ev = client->Get(("/events?key=" + KEY + "x").c_str());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->status, 403);
    Database db = open_db();
    // A finish_onboarding that ran in spite of the 403 would show here.
    EXPECT_FALSE(db.query_text("SELECT value FROM settings WHERE key = 'onboarding_done'")->has_value());
}

TEST_F(DevhostTest, UnknownNamesAndBadBodiesAnswer400WithAnErrorObject) {
    start();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nope", "Command nope not found"},
        {"idea", "Command idea not found"},
        {"preview_remove_projects", "Command preview_remove_projects not found"},
    };
    for (const auto& [name, text] : cases) {
        auto r = invoke(name);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(Json::parse(r->body), (Json{{"error", text}}));
    }
    // JSON cut off in the middle. The wording of the parse error is left open; only its place and
    // type are checked.
    auto bad = invoke("overview", "{\"id\":");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_TRUE(Json::parse(bad->body)["error"].is_string());
}

TEST_F(DevhostTest, ACommandAnswers200WithItsJson) {
    start();
    auto r = invoke("app_info");
    ASSERT_TRUE(r);
    // Has to come before the status check, since the placeholder answers 400.
    if (placeholder(r, "app_info")) GTEST_SKIP() << "app_info has no body yet";
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(Json::parse(r->body)["version"], "0.6.10");
}

// A browser accepts br; compressing at brotli's slowest setting cost hundreds of
// milliseconds per large answer and per page script, for nothing on a loopback.
TEST_F(DevhostTest, AnswersAndThePageGoOutUncompressedEvenWhenBrotliIsAccepted) {
    start();
    httplib::Headers accepts{{"Accept-Encoding", "gzip, deflate, br"}};
    // Keeps the client from unpacking a body, so the test sees what was really sent.
    client->set_decompress(false);
    auto page = client->Get("/", accepts);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_FALSE(page->has_header("Content-Encoding")) << page->get_header_value("Content-Encoding");
    EXPECT_NE(page->body.find("<meta name=\"noverra-key\" content=\"" + KEY + "\">"), std::string::npos);
    EXPECT_FALSE(page->get_header_value("Content-Security-Policy").empty());

    // Added only now: the page itself was fetched without the key and carries it in its meta tag
    // for the calls that follow.
    accepts.emplace("X-Noverra-Key", KEY);
    auto marker = client->Post("/invoke/change_marker", accepts, "{}", "application/json");
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->status, 200) << marker->body;
    EXPECT_FALSE(marker->has_header("Content-Encoding"));
    EXPECT_EQ(marker->get_header_value("Content-Type"), "application/json");
    EXPECT_TRUE(Json::parse(marker->body).is_number()) << marker->body;
}

// The page sends calls without arguments (its change-marker poll) with no body at all.
TEST_F(DevhostTest, ACallWithoutABodyRunsWithNoArguments) {
    start();
    // Empty is taken as "no arguments", unlike a broken body, which is a 400. Equal answers are
    // expected because nothing changes between the two calls.
    auto bare = invoke("change_marker", "");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 200) << bare->body;
    auto with_args = invoke("change_marker", "{}");
    ASSERT_TRUE(with_args);
    EXPECT_EQ(bare->body, with_args->body);
}

TEST_F(DevhostTest, AnArgumentErrorAnswers400WithTheFramesText) {
    start();
    // The argument is spelled with an underscore on purpose: the command knows it as allowTools,
    // so this spelling counts as missing.
    auto r = invoke("install_integration", R"({"allow_tools":true})");
    ASSERT_TRUE(r);
    if (placeholder(r, "install_integration")) GTEST_SKIP() << "install_integration has no body yet";
    EXPECT_EQ(r->status, 400);
    std::string text = Json::parse(r->body)["error"];
    EXPECT_NE(text.find("missing required key allowTools"), std::string::npos) << text;
}

TEST_F(DevhostTest, EventsStreamCarriesUsageUpdatedFromTheWatcher) {
#if !NOVERRA_TEST_SWITCHES
    // The skip returns at once; the rest is still compiled in such a build but never runs.
    GTEST_SKIP() << "needs the test switches (NOVERRA_TEST_SWITCHES=ON)";
#endif
    // No first wait and a period of 100 ms let the watcher notice the new file within the test's
    // time.
    start({"--threads", "--usage-first-wait-ms", "0", "--usage-period-ms", "100"});
    // Guards stream, which the reader thread fills and this thread reads; connected is atomic and
    // needs no lock.
    std::mutex mu;
    std::string stream;
    std::atomic<bool> connected{false};
    // In an event stream a blank line ends an event, hence the two line breaks at the end.
    const std::string wanted = "event: usage-updated\ndata: null\n\n";
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(20, 0);
        c.Get(("/events?key=" + KEY).c_str(), [&](const char* bytes, size_t n) {
            std::lock_guard lk(mu);
            stream.append(bytes, n);
            // Searches all the text so far, because an event may arrive split over several chunks.
            if (stream.find(": connected") != std::string::npos) connected = true;
            // Returning false ends the request, and with it the thread, as soon as the event is
            // there.
            return stream.find(wanted) == std::string::npos;
        });
    });
    // Waits up to 5 seconds, 500 times 10 ms. The file is written only after the stream is open,
    // so that its event is not sent before anyone listens.
    for (int i = 0; i < 500 && !connected; ++i) std::this_thread::sleep_for(10ms);
    // Not an ASSERT: leaving the test here would destroy a thread that was not joined, which
    // terminates the whole program.
    EXPECT_TRUE(connected.load());
    write_file(claude / "projects/-work-app/11111111-1111-4111-8111-111111111111.jsonl",
               R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","message":{"id":"m1","model":"claude-x",)"
               R"("usage":{"input_tokens":3,"output_tokens":5}}})" "\n");
    reader.join();
    std::lock_guard lk(mu);
    EXPECT_NE(stream.find(wanted), std::string::npos) << stream;
}

}  // namespace
}  // namespace noverra::test
