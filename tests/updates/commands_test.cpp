// The update commands through the real dispatcher, and the update checker thread,
// against a loopback update server with archives signed by the real minisign.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "state/threads.hpp"
#include "updates/internal.hpp"
#include "updates/update_kit.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own update server and points the app at it through two environment
// variables. The announcements of the app are collected in `events`, so a test can compare what
// was served, what was asked for and what was announced.
class UpdateCommandsTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
#ifndef NOVERRA_TEST_SWITCHES
        // Returns from SetUp, so the server and the subscription are not made. TearDown still runs
        // after a skip and therefore has to cope with empty pointers.
        GTEST_SKIP() << "the loopback update server needs a build with NOVERRA_TEST_SWITCHES";
#endif
        server = std::make_unique<UpdateServer>();
        setenv("NOVERRA_TEST_UPDATE_ENDPOINT", server->url("/latest.json").c_str(), 1);
        setenv("NOVERRA_TEST_UPDATE_PUBKEY", test_key().pubkey.c_str(), 1);
        // The update checker runs on its own thread, so an event may arrive while the test reads
        // the list; hence the lock.
        app->events.subscribe([this](const std::string& event, const Json& payload) {
            std::lock_guard lk(events_mu);
            events.emplace_back(event, payload);
        });
    }
    // The order matters: the checker holds a plain pointer to the app and must have ended before
    // the base class takes the app down. The server goes last, so it is still there for whatever
    // the app does until then.
    void TearDown() override {
        if (stop) {
            stop->request();
            EXPECT_TRUE(stop->wait_ended(10s)) << "the update checker did not stop";
        }
        AppFixture::TearDown();
        server.reset();
        unsetenv("NOVERRA_TEST_UPDATE_ENDPOINT");
        unsetenv("NOVERRA_TEST_UPDATE_PUBKEY");
    }

    static std::string archive_path(const std::string& version) { return "/noverra-" + version + ".tar.gz"; }

    // Publishes `version` with an archive signed for it, unless told otherwise.
    std::string publish(const std::string& version, std::string archive = "",
                        std::optional<std::string> signature = std::nullopt) {
        // An empty `archive` asks for a valid one with both programs, and a missing signature for
        // one bound to this version. Tests pass their own to break exactly one of these.
        if (archive.empty()) archive = make_archive({{"noverra-app", "app " + version}, {"noverra", "cli " + version}});
        if (!signature) signature = minisign(test_key(), archive, "version:" + version);
        // The archive is put up before the manifest that points to it, so whoever reads the new
        // manifest finds the archive in place.
        server->put(archive_path(version), archive);
        server->put("/latest.json", manifest(version, server->url(archive_path(version)), *signature));
        return archive;
    }

    // Returns copies taken under the lock, so a test can look at them while the checker keeps
    // running.
    std::vector<Json> update_ready_events() {
        std::lock_guard lk(events_mu);
        std::vector<Json> out;
        for (const auto& [event, payload] : events)
            if (event == "update-ready") out.push_back(payload);
        return out;
    }

    std::optional<std::string> ready_version() {
        std::lock_guard lk(app->updates.ready_lock);
        if (!app->updates.ready) return std::nullopt;
        return app->updates.ready->version;
    }

    // The exact text of the answer, including key order and spacing. A null pointer gives
    // "ready":null, while "0.7.0" gives the version in quotes.
    static std::string status_text(const char* ready) {
        return std::string(R"({"current":"0.6.10","ready":)") + (ready ? std::string("\"").append(ready).append("\"") : std::string("null")) +
               R"(,"location":"ok"})";
    }

    // Starts the update checker with short waits.
    void start_checker(std::chrono::milliseconds first, std::chrono::milliseconds period) {
        // Kept in the fixture because the thread is detached and cannot be joined; this object is
        // the means to ask it to end and to wait until it has.
        stop = std::make_shared<app::ThreadStop>();
        app::ThreadTiming timing;
        timing.stop = stop;
        timing.update_first_wait = first;
        timing.update_period = period;
        // Copies `timing`, and with it a share of the stop object, into the thread. The app is
        // passed as a plain pointer, which is why TearDown waits.
        ASSERT_TRUE(app::start_detached_thread([a = app.get(), timing] { app::update_thread(*a, timing); }).ok());
    }

    template <class Pred>
    bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
        // Tries the condition at once and then every 5 ms. It is tested before the clock, so a
        // condition that already holds succeeds without any wait.
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::unique_ptr<UpdateServer> server;
    std::shared_ptr<app::ThreadStop> stop;
    std::mutex events_mu;
    std::vector<std::pair<std::string, Json>> events;
};

TEST_F(UpdateCommandsTest, StatusBeforeAnyCheckHasNothingReady) {
    Answer a = call("update_status");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, status_text(nullptr));
    EXPECT_TRUE(server->requests().empty()) << "reading the status asks nobody";
}

TEST_F(UpdateCommandsTest, ANewerReleaseIsDownloadedOnceAndAnnounced) {
    std::string archive = publish("0.7.0");
    Answer first = call("check_updates");
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.text, status_text("0.7.0"));
    EXPECT_EQ(call("update_status").text, status_text("0.7.0"));
    // Compares the whole list, so an extra request or another order would fail as well.
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"/latest.json", archive_path("0.7.0")}));
    {
        // The lock covers only this block, so it is free again before the next command runs.
        std::lock_guard lk(app->updates.ready_lock);
        ASSERT_TRUE(app->updates.ready);
        EXPECT_EQ(app->updates.ready->archive, archive);
        EXPECT_EQ(app->updates.ready->notes, "Release 0.7.0");
    }
    // Must stop the test when the count is wrong, since the next line reads the first element.
    ASSERT_EQ(update_ready_events().size(), 1u);
    EXPECT_EQ(update_ready_events()[0].dump(), status_text("0.7.0"));

    // Still ready: the second check downloads nothing and announces nothing.
    EXPECT_EQ(call("check_updates").text, status_text("0.7.0"));
    EXPECT_EQ(server->count(archive_path("0.7.0")), 1u);
    EXPECT_EQ(server->count("/latest.json"), 2u);
    EXPECT_EQ(update_ready_events().size(), 1u);
}

TEST_F(UpdateCommandsTest, NoNewerReleaseDownloadsNothing) {
    // The running version is 0.6.10. As text, 0.6.2 would sort after it, so the second round
    // catches a comparison that does not treat the parts as numbers.
    for (const char* version : {"0.6.10", "0.6.2"}) {
        publish(version);
        EXPECT_EQ(call("check_updates").text, status_text(nullptr)) << version;
    }
    EXPECT_EQ(server->count("/latest.json"), 2u);
    EXPECT_EQ(server->requests().size(), 2u) << "no archive was fetched";
    EXPECT_TRUE(update_ready_events().empty());
}

TEST_F(UpdateCommandsTest, ANewerReleaseReplacesTheReadyOne) {
    publish("0.7.0");
    EXPECT_EQ(call("check_updates").text, status_text("0.7.0"));
    publish("0.7.1");
    EXPECT_EQ(call("check_updates").text, status_text("0.7.1"));
    auto announced = update_ready_events();
    // A version that differs from the one already ready is announced again, unlike a repeated
    // check of the same one.
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[1]["ready"], "0.7.1");
}

TEST_F(UpdateCommandsTest, AFailedCheckKeepsWhatWasReadyAndKeepsNothingNew) {
    // One intact archive with its proper signature. The cases below combine them with one defect
    // at a time, so each reaches the check it is meant for.
    std::string archive = make_archive({{"noverra-app", "app"}, {"noverra", "cli"}});
    std::string signed_for_070 = minisign(test_key(), archive, "version:0.7.0");
    SigningKey stranger = make_signing_key();
    // `serve` sets up what the server offers, and `error` is the text the command must then give.
    struct Case {
        const char* what;
        std::function<void()> serve;
        std::string error;  // the whole text, or its start when it ends in "..."
    };
    const std::vector<Case> cases = {
        {"archive missing",
         [&] { server->put("/latest.json", manifest("0.7.0", server->url("/gone.tar.gz"), signed_for_070)); },
         "Download request failed with status: 404"},
        {"signed by another key", [&] { publish("0.7.0", archive, minisign(stranger, archive, "version:0.7.0")); },
         "the update was signed with another key"},
        {"signature of another version",
         [&] { publish("0.7.0", archive, minisign(test_key(), archive, "version:0.6.11")); },
         "the update's signature is for version 0.6.11, not 0.7.0"},
        {"truncated archive", [&] { publish("0.7.0", archive.substr(0, archive.size() - 7), signed_for_070); },
         "the update's signature does not match its archive"},
        {"transfer cut short",
         [&] {
             // Publishes normally, then replaces the archive under the same path by its first 20
             // bytes while still giving the full length. The signature is good, so only the
             // transfer can fail.
             publish("0.7.0", archive, signed_for_070);
             server->put_cut_short(archive_path("0.7.0"), archive.substr(0, 20), archive.size());
         },
         "could not download " + server->url(archive_path("0.7.0")) + ": ..."},
        {"manifest not JSON", [&] { server->put("/latest.json", "<html>Service Unavailable</html>"); },
         "the update manifest is not valid JSON"},
        {"manifest without this platform",
         [&] {
             // Valid JSON with a newer version but only an entry for another platform. The
             // expected text names linux-x86_64, which ties this case to that platform.
             server->put("/latest.json",
                         R"({"version":"0.7.0","platforms":{"darwin-aarch64":{"url":"https://x/a","signature":"s"}}})");
         },
         "the update manifest offers no release for linux-x86_64"},
        {"manifest refused", [&] { server->put("/latest.json", "busy", 503); },
         "the update manifest could not be fetched: status 503"},
        {"archive over plain http elsewhere",
         [&] { server->put("/latest.json", manifest("0.7.0", "http://example.com/a.tar.gz", signed_for_070)); },
         "updates are fetched over https only: http://example.com/a.tar.gz"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lk(app->updates.ready_lock);
            // Starts each case from the same ready update. 0.6.11 is older than the offered 0.7.0,
            // so a check still has a reason to fetch, and any change to it would show.
            app->updates.ready = app::ReadyUpdate{"0.6.11", "", std::nullopt, "earlier archive", "earlier signature"};
        }
        c.serve();
        std::string error = call_err("check_updates");
        // Drops the three dots and compares only the start, for an error whose end is not fixed by
        // this test.
        if (c.error.ends_with("..."))
            EXPECT_EQ(error.substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3)) << c.what;
        else
            EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(ready_version(), "0.6.11") << c.what;
        EXPECT_EQ(call("update_status").text, status_text("0.6.11")) << c.what;
    }
    // Covers all cases together: none of the failed checks may announce anything.
    EXPECT_TRUE(update_ready_events().empty());
}

TEST_F(UpdateCommandsTest, ACheckDuringTheCheckersDownloadWaitsAndDownloadsNothing) {
    publish("0.7.0");
    // Stops the download halfway, which gives the test a moment at which the checker is certainly
    // busy.
    server->hold(archive_path("0.7.0"));
    // Starts at once and then not again for an hour, so the checker takes just one step during the
    // test.
    start_checker(0ms, 1h);
    ASSERT_TRUE(server->wait_held(20'000)) << "the checker never asked for the archive";

    // Needs a thread of its own, because the command blocks until the test releases the archive
    // below.
    auto answer = std::async(std::launch::async, [this] { return call("check_updates"); });
    EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout) << "the command must wait for the download";
    server->release();
    Answer a = answer.get();
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, status_text("0.7.0"));
    // Checker and command together cause one download and one announcement: the command finds the
    // finished update after its wait.
    EXPECT_EQ(server->count(archive_path("0.7.0")), 1u);
    EXPECT_EQ(update_ready_events().size(), 1u);
}

TEST_F(UpdateCommandsTest, TheCheckerStepsOnItsScheduleAndAnnouncesOnce) {
    publish("0.7.0");
    start_checker(30ms, 40ms);
    ASSERT_TRUE(eventually([&] { return !update_ready_events().empty(); })) << "no update-ready";
    EXPECT_EQ(update_ready_events()[0].dump(), status_text("0.7.0"));
    // Three requests for the manifest prove that the checker went on after its first step; the
    // archive must still have been fetched only once.
    ASSERT_TRUE(eventually([&] { return server->count("/latest.json") >= 3; })) << "the checker stopped stepping";
    EXPECT_EQ(server->count(archive_path("0.7.0")), 1u);
    EXPECT_EQ(update_ready_events().size(), 1u);
}

TEST_F(UpdateCommandsTest, TheCheckerWaitsBeforeItsFirstStep) {
    publish("0.7.0");
    // Also tries the stop: TearDown allows 10 s, so the checker has to leave its 60 s wait early.
    start_checker(60s, 1h);
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(UpdateCommandsTest, TheCheckerWritesAFailedStepToStandardError) {
    // Nothing is published in this test, so the manifest request gets a 404. Capturing starts
    // before the thread, so that its first message is not missed.
    testing::internal::CaptureStderr();
    start_checker(0ms, 1h);
    bool seen = eventually([&] { return server->count("/latest.json") >= 1; });
    // The request being seen only shows that the step has begun. Waiting for the end of the thread
    // makes sure the message has been written before it is read.
    stop->request();
    EXPECT_TRUE(stop->wait_ended(10s));
    std::string err = testing::internal::GetCapturedStderr();
    // Asserted only after the capture was closed, so a failure here does not leave standard error
    // redirected.
    ASSERT_TRUE(seen);
    EXPECT_NE(err.find("update check failed: the update manifest could not be fetched: status 404\n"),
              std::string::npos)
        << err;
}

TEST_F(UpdateCommandsTest, InstallWithNothingReadyChangesNothing) {
    EXPECT_EQ(call_err("install_update"), "no update is ready");
    EXPECT_EQ(call("update_status").text, status_text(nullptr));
}

TEST_F(UpdateCommandsTest, AFailedInstallKeepsTheUpdateForAnotherTry) {
    // Signed and downloaded, but not an archive of the two programs.
    publish("0.7.0", "signed, but not a .tar.gz");
    // The signature matches these bytes, so the check accepts them and the fault shows only when
    // the install unpacks the archive.
    ASSERT_EQ(call("check_updates").text, status_text("0.7.0"));
    auto exe = app::updates::running_executable();
    ASSERT_TRUE(exe);
    // What an install would write beside the running program: the two programs
    // and their staged copies, with their times.
    auto snapshot = [&] {
        // Maps names to write times, so comparing two snapshots reveals an added, a removed and a
        // rewritten file alike. Other entries of the folder are left out because they may change
        // for reasons of their own.
        std::map<std::string, fs::file_time_type> entries;
        for (const auto& e : fs::directory_iterator(exe->parent_path())) {
            std::string name = e.path().filename().string();
            if (name == "noverra" || name == "noverra-app" || name.starts_with(".noverra"))
                entries[name] = fs::last_write_time(e.path());
        }
        return entries;
    };
    auto before = snapshot();
    // The second attempt shows that the first one left the update ready: it must fail with the
    // same error and not with "no update is ready".
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(call_err("install_update"), "the update archive is not a complete .tar.gz") << attempt;
        EXPECT_EQ(call("update_status").text, status_text("0.7.0")) << attempt;
    }
    EXPECT_EQ(snapshot(), before) << "nothing was written beside the running program";
}

}  // namespace
}  // namespace noverra::test
