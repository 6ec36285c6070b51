// Running Claude Code's `claude`: what comes back, how failures read, and that a
// misbehaving child (silent, hanging, chatty) never holds the app up.
#include <chrono>

#include "claude_fixture.hpp"
#include "integration/integration.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using app::run_claude;

class RunnerTest : public ClaudeTest {};

TEST_F(RunnerTest, SuccessReturnsStandardOutputUntrimmed) {
    auto exe = fake_claude({{"--version", "2.1.348 (Claude Code)\n", "warming up\n", 0}});
    auto r = run_claude(exe, {"--version"});
    ASSERT_TRUE(r) << r.error().full_form();
    EXPECT_EQ(*r, "2.1.348 (Claude Code)\n");  // standard error does not matter when it exits 0
}

TEST_F(RunnerTest, FailureNamesTheArgumentsThenErrorThenOutputTrimmed) {
    auto exe = fake_claude({{"plugin list --json", "out\n", "boom\n", 1}});
    auto r = run_claude(exe, {"plugin", "list", "--json"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_form(), "claude plugin list --json failed: boomout");
}

TEST_F(RunnerTest, ArgumentsReachTheChildOneByOneWithoutAShell) {
    auto exe = fake_claude({});
    fs::path odd = root / "a folder; $(touch pwned) 'x'";
    ASSERT_TRUE(run_claude(exe, {"plugin", "marketplace", "add", odd.string()}));
    EXPECT_EQ(calls(), std::vector<std::string>{"plugin marketplace add " + odd.string()});
    EXPECT_FALSE(fs::exists(root / "pwned"));
}

TEST_F(RunnerTest, ChildKilledBySignalFails) {
    auto exe = fake_claude({{"--version", "", "", 0, "kill -9 $$"}});
    auto r = run_claude(exe, {"--version"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_form(), "claude --version failed: ");
}

TEST_F(RunnerTest, AProgramThatCannotStartNamesItsPath) {
    fs::path exe = home / ".local/bin/claude";
    write_file(exe, "not a program");  // no execute permission
    auto r = run_claude(exe, {"--version"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain.front(), "running " + exe.string());
    EXPECT_EQ(r.error().chain.size(), 2u);  // the system's reason beneath
}

TEST_F(RunnerTest, ChildSearchPathStartsWithItsOwnFolderThenTheAppsThenInstallFolders) {
    fs::path bin = home / ".nvm/versions/node/v20.1.0/bin";
    auto exe = fake_claude({{"--version", "", "", 0, "printf '%s' \"$PATH\""}}, bin / "claude");
    setenv("PATH", "/usr/bin:/bin", 1);
    auto r = run_claude(exe, {"--version"});
    ASSERT_TRUE(r) << r.error().full_form();
    EXPECT_EQ(*r, bin.string() + ":/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin");
}

TEST_F(RunnerTest, AFolderWithAColonLeavesTheChildAnEmptySearchPath) {
    auto exe = fake_claude({{"--version", "", "", 0, "printf '[%s]' \"$PATH\""}}, home / "odd:dir/claude");
    auto r = run_claude(exe, {"--version"});
    ASSERT_TRUE(r) << r.error().full_form();
    EXPECT_EQ(*r, "[]");
}

// A `claude` that waits for input (a login prompt, a confirmation) reads the end
// of an empty input at once instead of waiting on the app.
TEST_F(RunnerTest, StandardInputIsEmpty) {
    auto exe = fake_claude({{"--version", "", "", 0, "cat; echo done"}});
    auto r = run_claude(exe, {"--version"}, {std::chrono::seconds(20)});
    ASSERT_TRUE(r) << r.error().full_form();
    EXPECT_EQ(*r, "done\n");
}

TEST_F(RunnerTest, AHangingClaudeIsStoppedAtTheTimeLimit) {
    auto exe = fake_claude({{"plugin list --json", "partial", "", 0, "sleep 60 & wait"}});
    auto start = std::chrono::steady_clock::now();
    auto r = run_claude(exe, {"plugin", "list", "--json"}, {std::chrono::milliseconds(300)});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_form(), "claude plugin list --json did not finish within 1 s; stopped it");
    EXPECT_LT(took, std::chrono::seconds(5));
}

// A background process that inherited the output pipes must not keep the call
// waiting once `claude` itself has ended.
TEST_F(RunnerTest, ALeftoverProcessHoldingTheOutputDoesNotDelayTheAnswer) {
    auto exe = fake_claude({{"--version", "1.0\n", "", 0, "sleep 20 &"}});
    auto start = std::chrono::steady_clock::now();
    auto r = run_claude(exe, {"--version"}, {std::chrono::seconds(30)});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().full_form();
    EXPECT_EQ(*r, "1.0\n");
    EXPECT_LT(took, std::chrono::seconds(5));
}

// Standard error is drained while standard output is read: a child that fills
// the error pipe before printing its answer would dead-lock a reader of one pipe.
TEST_F(RunnerTest, MegabytesOnBothStreamsComeThroughWhole) {
    auto exe = fake_claude({{"plugin list --json", "", "", 0,
                                "head -c 6000000 /dev/zero | tr '\\0' e >&2; "
                                "head -c 6000000 /dev/zero | tr '\\0' o; "
                                "head -c 1000000 /dev/zero | tr '\\0' E >&2"}});
    auto r = run_claude(exe, {"plugin", "list", "--json"});
    ASSERT_TRUE(r) << r.error().full_form().substr(0, 200);
    EXPECT_EQ(r->size(), 6000000u);
    EXPECT_EQ(r->find_first_not_of('o'), std::string::npos);
}

TEST_F(RunnerTest, OutputWithoutEndIsStoppedAtTheCap) {
    auto exe = fake_claude({{"plugin list --json", "", "", 0, "yes"}});
    app::ClaudeRunLimits limits;
    limits.max_output = 1 << 20;
    auto r = run_claude(exe, {"plugin", "list", "--json"}, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_form(), "claude plugin list --json printed more than 1048576 bytes; stopped it");
}

TEST_F(RunnerTest, InvalidUtf8IsReplaced) {
    auto exe = fake_claude({{"--version", "a\xff" "b"}});
    auto r = run_claude(exe, {"--version"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace noverra::test
