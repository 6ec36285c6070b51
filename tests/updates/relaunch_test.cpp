// A real update end to end: a copy of a small app in an install folder checks the
// loopback server, installs the signed archive beside itself and restarts into the
// new program, which reports its version, its arguments and its environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "updates/update_kit.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdateRelaunchEndToEndTest : public NoverraTest {};

TEST_F(UpdateRelaunchEndToEndTest, InstallsBesideTheRunningAppAndStartsTheNewOne) {
#ifndef NOVERRA_TEST_SWITCHES
    GTEST_SKIP() << "the loopback update server needs a build with NOVERRA_TEST_SWITCHES";
#endif
    fs::path install = root / "install";
    fs::create_directories(install);
    // The probe runs from a copy because the update replaces the file it was started from; the
    // built probe must survive for the next run.
    fs::copy_file(NOVERRA_UPDATE_PROBE_BIN, install / "noverra-app");
    write_file(install / "noverra", "old cli");
    ::chmod((install / "noverra").c_str(), 0755);

    fs::path report = root / "relaunched.txt";
    // The new app is a shell script that writes its report under a temporary name and then renames
    // it. The wait below looks only for the final name, so it can't read a half-written report.
    std::string new_app =
        "#!/bin/sh\n"
        "{ echo 'noverra-app 0.7.0'; for a in \"$@\"; do echo \"arg:$a\"; done;"
        " echo \"home:$NOVERRA_HOME\"; echo \"extra:$NOVERRA_PROBE_EXTRA\"; } > \"$NOVERRA_HOME/../relaunched.tmp\"\n"
        "mv \"$NOVERRA_HOME/../relaunched.tmp\" \"$NOVERRA_HOME/../relaunched.txt\"\n";
    std::string archive = make_archive({{"noverra-app", new_app}, {"noverra", "new cli 0.7.0"}});
    UpdateServer server;
    server.put("/noverra-0.7.0.tar.gz", archive);
    // The manifest needs the server's real port inside the archive URL, so it can only be made
    // once the server exists.
    server.put("/latest.json", manifest("0.7.0", server.url("/noverra-0.7.0.tar.gz"),
                                        minisign(test_key(), archive, "timestamp:1\tversion:0.7.0")));

    RunOptions o;
    o.argv = {(install / "noverra-app").string(), "--some-flag", "two words"};
    o.env = child_env();
    o.env["NOVERRA_TEST_UPDATE_ENDPOINT"] = server.url("/latest.json");
    o.env["NOVERRA_TEST_UPDATE_PUBKEY"] = test_key().pubkey;
    o.env["NOVERRA_PROBE_EXTRA"] = "kept";
    o.cwd = root;
    RunResult r = run_process(o);
    // The probe's main returns 2, 3 or 4 on every path it has, so status 0 shows that
    // install_update did not come back to it.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(R"(check_updates: {"current":"0.6.10","ready":"0.7.0","location":"ok"})"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("install_update:"), std::string::npos) << "the install must not answer: " << r.out;

    // Polls up to 1000 times with 10 ms between, about 10 seconds in all, and stops as soon as the
    // report appears.
    for (int i = 0; i < 1000 && !fs::exists(report); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(report)) << "the new app did not start";
    // The argument with a space must arrive as one argument, and the extra variable must survive
    // the restart.
    EXPECT_EQ(read_file(report), "noverra-app 0.7.0\narg:--some-flag\narg:two words\nhome:" + data.string() +
                                     "\nextra:kept\n");
    EXPECT_EQ(read_file(install / "noverra"), "new cli 0.7.0");
    EXPECT_EQ(read_file(install / "noverra-app"), new_app);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"noverra", "noverra-app"}));
}

}  // namespace
}  // namespace noverra::test
