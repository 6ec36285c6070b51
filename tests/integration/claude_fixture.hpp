// A test's own Claude Code: a fresh HOME, NOVERRA_HOME and CLAUDE_CONFIG_DIR (from
// NoverraTest), a login shell that knows no `claude`, and either a scripted fake
// `claude` that logs every call or the real Claude Code CLI.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture.hpp"

namespace noverra::test {

// What the fake answers to the calls whose arguments (joined by spaces) match
// `pattern`: the text itself, or a prefix when it ends with "*".
struct FakeReply {
    std::string pattern;
    std::string out = "";
    std::string err = "";
    int code = 0;
    std::string script = "";  // shell lines run before it exits
};

class ClaudeTest : public NoverraTest {
protected:
    void SetUp() override;

    // Writes the fake at `at` (default: ~/.local/bin/claude). Calls that match no
    // reply print nothing and succeed. Returns its path.
    std::filesystem::path fake_claude(const std::vector<FakeReply>& replies,
                                      std::filesystem::path at = {});
    // The calls the fake got, one line each: the arguments joined by spaces.
    std::vector<std::string> calls() const;
    // A fake that keeps Claude Code's plugin list in a file: `plugin list --json`
    // prints it, and the install, update and enable runs rewrite it to `after`.
    // Extra replies come first, so they win.
    std::filesystem::path stateful_fake(const std::string& before, const std::string& after,
                                        std::vector<FakeReply> extra = {});
    // The real Claude Code CLI linked at ~/.local/bin/claude; fails the test when
    // it is not installed.
    std::filesystem::path real_claude();
    // Runs the real CLI directly with this test's environment.
    RunResult claude_cli(const std::vector<std::string>& args, const std::filesystem::path& cwd = {}) const;

    // A login shell script that prints `text`; SHELL points at it.
    void login_shell_prints(const std::string& text);

    std::filesystem::path fake_dir;
    std::filesystem::path log;

private:
    EnvGuard env_;
};

// A plugin list as Claude Code prints it, with one entry for the plugin.
std::string plugin_list_with(const std::string& version, bool enabled);
// A program that stands in for `noverra` when a test needs one of its own.
std::filesystem::path small_program(const std::filesystem::path& at);
// Whether `claude` can be found on this machine outside the test's home: tests
// that need "not found" cannot run there.
bool machine_has_claude();

}  // namespace noverra::test
