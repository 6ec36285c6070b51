// The usage screen's two commands: the report from the stored records, and the
// refresh that scans Claude Code's transcripts first.
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/support/app_fixture.hpp"
#include "state/threads.hpp"
#include "support/claude_gen.hpp"
#include "support/usage_seed.hpp"

namespace noverra::test {
namespace {

// Seeds usage rows or whole transcripts, then calls usage_report and usage_refresh through the
// dispatcher. Rows are written over `db`, the test's own connection, while the app reads the same
// store over another one, so seeded data must be committed before a call.
class UsageCommandsTest : public AppFixture {
protected:
    // The local day `n` days before today.
    static std::string day(int n) { return local_day_before(n); }
    void usage(const std::string& session, const std::string& day_text, int64_t input, int64_t output) {
        seed_usage(db, {.session = session, .day = day_text, .input = input, .output = output});
    }
    // A Claude Code folder with real-looking transcripts, answers carrying usage.
    bench::ClaudeGenResult generate(int transcripts, uint64_t bytes) {
        bench::ClaudeGenOptions o;
        o.projects = 6;
        o.transcripts = transcripts;
        o.memory_files = 0;
        o.small_total_bytes = bytes;
        return bench::generate_claude_folder(claude, o);
    }
};

// Totals, days and projects of one report describe the same records.
void expect_whole(const Json& r) {
    // The chats list is not summed: it stops at 500 entries and may hold less than the totals.
    for (const char* list : {"days", "projects"}) {
        // The keys here are both the running sums and the choice of fields to add up. Starting
        // from zero, an empty list demands totals of zero.
        Json sums = {{"input_new", 0}, {"output", 0}, {"cache_read", 0}, {"calls", 0}};
        for (const auto& e : r[list])
            for (auto it = sums.begin(); it != sums.end(); ++it) *it = it->get<int64_t>() + e[it.key()].get<int64_t>();
        // Whole objects are compared, so an extra or missing field in the totals fails as well as
        // a wrong number.
        EXPECT_EQ(sums, r["totals"]) << list;
    }
}

// Everything after the `updated_at` value, closing brace included, so that a test puts its own
// beginning in front. The comparison is on dumped text, which also pins the key order and null as
// opposed to a missing key.
constexpr const char* EMPTY_TAIL =
    R"("since":null,"totals":{"input_new":0,"output":0,"cache_read":0,"calls":0},"days":[],"chats":[],"projects":[]})";

TEST_F(UsageCommandsTest, NothingRecordedAnswersAnEmptyReport) {
    EXPECT_EQ(call_ok("usage_report").dump(), std::string(R"({"updated_at":null,)") + EMPTY_TAIL);
    Json refreshed = call_ok("usage_refresh", {{"days", 7}});
    ASSERT_TRUE(refreshed["updated_at"].is_string()) << "a completed scan is recorded";
    EXPECT_EQ(refreshed.dump(), R"({"updated_at":")" + refreshed["updated_at"].get<std::string>() + "\"," + EMPTY_TAIL);
    // The plain report reads back the time that the refresh stored.
    EXPECT_EQ(call_ok("usage_report")["updated_at"], refreshed["updated_at"]);
}

TEST_F(UsageCommandsTest, DaysRestrictTheWindowButNotTheEarliestDay) {
    // Days 1 to 40 before today get one record each, shared out among the sessions s0, s1 and s2.
    // With today's own record that makes 41 days.
    for (int n = 1; n <= 40; ++n) usage(std::string("s").append(std::to_string(n % 3)), day(n), 10, 1);
    usage("today", day(0), 5, 5);

    Json all = call_ok("usage_report");
    EXPECT_EQ(call_ok("usage_report", {{"days", nullptr}}), all);
    // 4294967295 is the largest value accepted, and like null it gives the same report as no
    // argument at all.
    EXPECT_EQ(call_ok("usage_report", {{"days", 4294967295u}}), all);
    EXPECT_EQ(all["days"].size(), 41u);
    EXPECT_EQ(all["since"], day(40));

    Json week = call_ok("usage_report", {{"days", 7}});
    // `since` is the earliest day in the store, not the start of the window: it stays at day(40)
    // while the window begins at day(6).
    EXPECT_EQ(week["since"], day(40));
    ASSERT_EQ(week["days"].size(), 7u);
    EXPECT_EQ(week["days"][0]["day"], day(6));
    EXPECT_EQ(week["days"][6]["day"], day(0));
    expect_whole(week);

    Json today = call_ok("usage_report", {{"days", 1}});
    // Zero counts as one day. Sessions s0 to s2 have no record today, so only the chat "today" is
    // left in the list.
    EXPECT_EQ(call_ok("usage_report", {{"days", 0}}), today);
    EXPECT_EQ(today["chats"].size(), 1u);
    EXPECT_EQ(today["chats"][0]["id"], "today");
}

TEST_F(UsageCommandsTest, DaysOtherThanAWholeNumberOf32BitsAreRefused) {
    // A negative number, a fraction, a string, a boolean and an array, then 2^32, one past the
    // largest accepted value, and a number one below the smallest signed 64-bit integer.
    const std::vector<Json> bad = {-1, 1.5, "7", true, Json::array({7}), Json::parse("4294967296"),
                                   Json::parse("-9223372036854775809")};
    for (const char* command : {"usage_report", "usage_refresh"}) {
        for (const auto& days : bad) {
            std::string err = call_err(command, {{"days", days}});
            // The message has to name both the command and the argument that was refused.
            EXPECT_NE(err.find(command), std::string::npos) << err;
            EXPECT_NE(err.find("days"), std::string::npos) << err;
        }
    }
    EXPECT_FALSE(db.query_text("SELECT value FROM settings WHERE key = 'usage_updated_at'").value())
        << "a refused refresh does not scan";
}

// The screen lists the 500 biggest chats; the totals and projects still count every one.
TEST_F(UsageCommandsTest, SixHundredChatsListTheBiggest500AndCountAll) {
    ASSERT_TRUE(db.exec("INSERT INTO projects (id, root, name, created_at) VALUES (1, '/work/a', 'a', 't'), "
                        "(2, '/work/b', 'b', 't')")
                    .ok());
    // One transaction holds all 600 chats. It must be committed before the report, which reads
    // over another connection.
    ASSERT_TRUE(db.exec("BEGIN").ok());
    int64_t input = 0, output = 0;
    for (int i = 0; i < 600; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "chat%03d", i);
        // Every third chat gets no session row and so belongs to no project: 200 of the 600.
        if (i % 3) {
            // `%` and `/` bind from left to right: remainder 1 gives 1 / 2 = 0 and project 1,
            // remainder 2 gives 2 / 2 = 1 and project 2.
            ASSERT_TRUE(db.execute("INSERT INTO sessions (id, project_id, started_at) VALUES (?1, ?2, 't')", id,
                                   int64_t{1 + i % 3 / 2})
                            .ok());
        }
        // Input and output together come to 1000 + 2i, so size grows with the number: chat599 is
        // the biggest with 2198 tokens and chat100 is the 500th.
        usage(id, day(i % 30), 1000 + i, i);
        input += 1000 + i;
        output += i;
    }
    ASSERT_TRUE(db.exec("COMMIT").ok());

    Json r = call_ok("usage_report");
    ASSERT_EQ(r["chats"].size(), 500u);
    EXPECT_EQ(r["chats"][0]["id"], "chat599");
    EXPECT_EQ(r["chats"][499]["id"], "chat100") << "the 100 smallest are left out";
    EXPECT_EQ(r["totals"]["input_new"], input);
    EXPECT_EQ(r["totals"]["output"], output);
    EXPECT_EQ(r["totals"]["calls"], 600);
    int64_t chats = 0;
    for (const auto& p : r["projects"]) chats += p["chats"].get<int64_t>();
    EXPECT_EQ(chats, 600);
    ASSERT_EQ(r["projects"].size(), 3u);
    // The chats without a project share one entry with a null id. They are i = 0, 3, up to 597,
    // the group with the fewest tokens here, and come last.
    EXPECT_EQ(r["projects"][2]["project_id"], nullptr);
    EXPECT_EQ(r["projects"][2]["chats"], 200);
    expect_whole(r);
}

TEST_F(UsageCommandsTest, RefreshReadsAGeneratedClaudeFolder) {
    generate(30, 1 << 20);
    Json refreshed = call_ok("usage_refresh");
    EXPECT_GT(refreshed["totals"]["calls"].get<int64_t>(), 0);
    EXPECT_GT(refreshed["totals"]["output"].get<int64_t>(), 0);
    EXPECT_FALSE(refreshed["chats"].empty());
    for (const auto& c : refreshed["chats"]) EXPECT_EQ(c["models"], Json::array({"claude-sonnet-4-5-20250929"}));
    expect_whole(refreshed);
    EXPECT_EQ(call_ok("usage_report"), refreshed);
    // Nothing new: the same report again.
    Json again = call_ok("usage_refresh");
    // The time of the scan may differ between two refreshes, so it is copied over before
    // comparing. All else must be equal: transcripts already read are not counted twice.
    again["updated_at"] = refreshed["updated_at"];
    EXPECT_EQ(again, refreshed);
}

// The scan commits one transcript at a time; a report asked for meanwhile sees a
// set of whole files, never days from one moment and chats from another.
TEST_F(UsageCommandsTest, AReportDuringARefreshIsWhole) {
    generate(300, 24 << 20);
    std::atomic<bool> done{false};
    auto refresh = std::async(std::launch::async, [&] {
        Answer a = call("usage_refresh");
        // Set only once the refresh has its answer or has timed out, so the loop below always
        // comes to an end.
        done = true;
        return a;
    });
    int reports = 0, partial = 0;
    while (!done) {
        Json r = call_ok("usage_report");
        expect_whole(r);
        // One torn report is enough; going on would repeat the same failure many times.
        if (HasFailure()) break;
        ++reports;
        // Adds 1 for a report that already holds records, 0 for one that came before the first
        // transcript was committed.
        partial += r["totals"]["calls"].get<int64_t>() > 0;
    }
    Answer a = refresh.get();
    ASSERT_TRUE(a.ok) << a.text;
    Json final_report = Json::parse(a.text);
    expect_whole(final_report);
    EXPECT_GT(reports, 0);
    EXPECT_GT(partial, 0) << "no report came while the scan was writing";
}

// The usage watcher holds the lock while it scans; a refresh waits for it, a report does not.
TEST_F(UsageCommandsTest, RefreshWaitsForTheWatchersScanAndReportDoesNot) {
    // Taken before the refresh starts; otherwise its scan could be over before the lock is held.
    std::unique_lock hold(app::usage_lock());
    auto refresh = std::async(std::launch::async, [&] { return call("usage_refresh"); });
    EXPECT_TRUE(call("usage_report").ok);
    // Still no answer after 200 ms means that the refresh is waiting for the lock.
    EXPECT_EQ(refresh.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    hold.unlock();
    EXPECT_TRUE(refresh.get().ok);
}

TEST_F(UsageCommandsTest, AFailedScanFailsTheRefreshWhileTheReportStillAnswers) {
    usage("old", day(2), 10, 20);
    generate(5, 100 << 10);
    // The trigger aborts each insert into usage_files, so the scan fails at the first transcript
    // it tries to record.
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON usage_files BEGIN SELECT RAISE(ABORT, 'disk says no'); END")
                    .ok());
    EXPECT_NE(call_err("usage_refresh").find("disk says no"), std::string::npos);
    Json r = call_ok("usage_report");
    // Just the seeded record counts: nothing of the generated transcripts was kept.
    EXPECT_EQ(r["totals"]["output"], 20);
    // The time is stored by a completed scan only, so after this failure it is still null.
    EXPECT_EQ(r["updated_at"], nullptr);
}

}  // namespace
}  // namespace noverra::test
