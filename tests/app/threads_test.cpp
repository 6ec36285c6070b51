// The background threads with their waits shortened: the usage watcher's passes
// and events, and the shared usage lock.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/support/app_fixture.hpp"
#include "state/threads.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Transcripts are named by their chat's id.
const std::string S1 = "11111111-1111-4111-8111-111111111111";
const std::string S2 = "22222222-2222-4222-8222-222222222222";

// A transcript line that records one answer, as the usage scan reads it.
std::string answer_line(const std::string& id) {
    return R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","message":{"id":")" + id +
           R"(","model":"claude-x","usage":{"input_tokens":3,"output_tokens":5}}})" "\n";
}

// Collects the events that the app emits and runs the watcher on a detached thread over the
// fixture's state. The watcher's thread appends to `events` while the test reads it, so both sides
// hold `mu`.
class ThreadsTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        app->events.subscribe([this](const std::string& event, const Json& payload) {
            std::lock_guard lk(mu);
            events.push_back(event + " " + payload.dump());
            cv.notify_all();
        });
    }
    void TearDown() override {
        // The thread uses `app` and this fixture, so it must have ended before the base TearDown
        // destroys the state. `stop` is null when a test started no watcher.
        if (stop) {
            stop->request();
            EXPECT_TRUE(stop->wait_ended(10s)) << "a background thread did not end";
        }
        AppFixture::TearDown();
    }
    void write_transcript(const std::string& name, const std::string& text) {
        write_file(claude / "projects" / "-work-app" / (name + ".jsonl"), text);
    }
    // Starts the watcher alone with these waits.
    void start_watcher(std::chrono::milliseconds first, std::chrono::milliseconds period) {
        // The test and the thread share this object through `timing`. A detached thread cannot be
        // joined, so wait_ended() is how TearDown learns that it is over.
        stop = std::make_shared<app::ThreadStop>();
        app::ThreadTiming timing{first, period, stop};
        ASSERT_TRUE(app::start_detached_thread([this, timing] { app::usage_watcher(*app, data, timing); }).ok());
    }
    bool wait_events(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu);
        // The condition is checked before waiting too, so events that came earlier count. False
        // means that the time ran out.
        return cv.wait_for(lk, timeout, [&] { return events.size() >= n; });
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(mu);
        return events;
    }
    // One row stands for one scanned transcript. A missing value becomes -1, so it cannot pass for
    // zero files.
    int64_t usage_files() { return db.query_int("SELECT COUNT(*) FROM usage_files")->value_or(-1); }

    std::shared_ptr<app::ThreadStop> stop;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
};

TEST_F(ThreadsTest, WatcherSendsUsageUpdatedOnlyForPassesThatFoundSomethingNew) {
    write_transcript(S1, answer_line("msg_1"));
    // No first wait and a pass every 40 ms: the pause of 200 ms below leaves room for about five
    // more.
    start_watcher(0ms, 40ms);
    ASSERT_TRUE(wait_events(1, 10s));
    // The event comes after the scan's rows are committed, so another connection can already see
    // them.
    EXPECT_EQ(usage_files(), 1);
    // Several passes over the same transcript: nothing new, no event.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen(), std::vector<std::string>{"usage-updated null"});
    write_transcript(S2, answer_line("msg_2"));
    ASSERT_TRUE(wait_events(2, 10s));
    EXPECT_EQ(usage_files(), 2);
}

TEST_F(ThreadsTest, WatcherScansOnlyAfterItsFirstWait) {
    write_transcript(S1, answer_line("msg_1"));
    // The stop request in TearDown has to cut this minute short, as the thread gets 10 s to end.
    start_watcher(60s, 60s);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(usage_files(), 0);
    EXPECT_TRUE(seen().empty());
}

TEST_F(ThreadsTest, WatcherWaitsForAScanThatHoldsTheUsageLock) {
    write_transcript(S1, answer_line("msg_1"));
    std::unique_lock held(app::usage_lock());  // as usage_refresh holds it around its scan
    // With a period of 60 s, the event awaited below can only come from the first pass, the one
    // held up by the lock.
    start_watcher(0ms, 60s);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(usage_files(), 0);
    held.unlock();
    EXPECT_TRUE(wait_events(1, 10s));
}

TEST_F(ThreadsTest, APassThatCannotOpenTheStoreWritesOneLineAndSendsNothing) {
    fs::path not_a_folder = root / "file";
    write_file(not_a_folder, "x");
    ::testing::internal::CaptureStderr();
    // Called on the test's own thread, so the pass is over before the captured output is read.
    app::usage_watcher_pass(*app, not_a_folder);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("usage refresh failed: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace noverra::test
