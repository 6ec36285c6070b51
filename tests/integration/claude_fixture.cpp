/*
 * Replaces `claude` and the login shell with small shell scripts written into the test's own
 * folders. SetUp points SHELL at a script that prints nothing; a test then places a scripted
 * `claude` or links the real one under its home. The scripted one appends its arguments to a log
 * and picks its answer with a shell case, and calls() reads that log back. Reply texts live in
 * files next to the log, so the scripts only have to quote paths and patterns.
 */
#include "claude_fixture.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace noverra::test {

namespace fs = std::filesystem;

namespace {

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it is
// closed, escaped and opened again, and it's becomes 'it'\''s'.
std::string sh_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

void write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

void ClaudeTest::SetUp() {
    NoverraTest::SetUp();
    // SHELL is registered with the guard before login_shell_prints overwrites it at the end of
    // this method.
    env_.keep("SHELL");
    env_.keep("PATH");
    env_.unset("NPM_CONFIG_PREFIX");
    fake_dir = root / "fake";
    log = fake_dir / "calls.log";
    fs::create_directories(fake_dir);
    login_shell_prints("");
}

void ClaudeTest::login_shell_prints(const std::string& text) {
    fs::path shell = fake_dir / "login-shell";
    write_file(fake_dir / "login-shell.out", text);
    write_script(shell, "cat " + sh_quote((fake_dir / "login-shell.out").string()) + "\n");
    env_.set("SHELL", shell.string());
}

fs::path ClaudeTest::fake_claude(const std::vector<FakeReply>& replies, fs::path at) {
    if (at.empty()) at = home / ".local/bin/claude";
    fs::create_directories(at.parent_path());
    // The call is logged before the case runs, so calls that match nothing or are told to fail
    // show up too.
    std::string body = "printf '%s\\n' \"$*\" >> " + sh_quote(log.string()) + "\ncase \"$*\" in\n";
    for (size_t i = 0; i < replies.size(); ++i) {
        const auto& r = replies[i];
        fs::path out = fake_dir / ("reply" + std::to_string(i) + ".out");
        fs::path err = fake_dir / ("reply" + std::to_string(i) + ".err");
        write_file(out, r.out);
        write_file(err, r.err);
        std::string pattern = r.pattern;
        // The star must stay outside the quotes to work as a wildcard; quoted, it would match only
        // a real star. "plugin *" becomes 'plugin '*.
        bool prefix = !pattern.empty() && pattern.back() == '*';
        if (prefix) pattern.pop_back();
        body += "  " + sh_quote(pattern) + (prefix ? "*" : "") + ")\n";
        body += "    cat " + sh_quote(out.string()) + "\n    cat " + sh_quote(err.string()) + " >&2\n";
        if (!r.script.empty()) body += "    " + r.script + "\n";
        body += "    exit " + std::to_string(r.code) + " ;;\n";
    }
    body += "esac\nexit 0\n";
    write_script(at, body);
    return at;
}

fs::path ClaudeTest::stateful_fake(const std::string& before, const std::string& after,
                                   std::vector<FakeReply> extra) {
    fs::path list = fake_dir / "list.json";
    fs::path next = fake_dir / "list-after.json";
    write_file(list, before);
    write_file(next, after);
    std::string advance = "cp " + sh_quote(next.string()) + " " + sh_quote(list.string());
    // The list is printed by the script part, so each call shows the file as it is then. These go
    // after the extra replies because a shell case takes the first match.
    extra.push_back({"plugin list --json", "", "", 0, "cat " + sh_quote(list.string())});
    extra.push_back({"--version", "2.1.348 (Claude Code)\n"});
    for (const char* run : {"plugin install noverra@noverra", "plugin update noverra@noverra",
                            "plugin enable noverra@noverra"})
        extra.push_back({run, "", "", 0, advance});
    return fake_claude(extra);
}

std::vector<std::string> ClaudeTest::calls() const {
    std::vector<std::string> lines;
    // If the fake never ran there is no log, the stream fails to open and the result is empty.
    std::ifstream f(log);
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
}

fs::path ClaudeTest::real_claude() {
    fs::path cli = NOVERRA_CLAUDE_CLI;
    if (!fs::exists(cli)) {
        // ADD_FAILURE doesn't end the test, so callers have to check for the empty path.
        ADD_FAILURE() << "the Claude Code CLI is missing at " << cli << ": run scripts/install-deps.sh";
        return {};
    }
    fs::path at = home / ".local/bin/claude";
    fs::create_directories(at.parent_path());
    fs::create_symlink(fs::canonical(cli), at);
    return at;
}

RunResult ClaudeTest::claude_cli(const std::vector<std::string>& args, const fs::path& cwd) const {
    RunOptions o;
    o.argv.push_back(NOVERRA_CLAUDE_CLI);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = child_env();
    o.cwd = cwd.empty() ? root : cwd;
    o.kill_after_ms = 60000;
    return run_process(o);
}

std::string plugin_list_with(const std::string& version, bool enabled) {
    // Another plugin comes first, so a reader must search by id and can't just take the first
    // entry.
    return R"([{"id":"other@market","version":"1.0.0","enabled":true},{"id":"noverra@noverra","version":")" +
           version + R"(","scope":"user","enabled":)" + (enabled ? "true" : "false") + "}]";
}

fs::path small_program(const fs::path& at) {
    write_script(at, "echo noverra stand-in\n");
    return at;
}

bool machine_has_claude() {
    for (const char* p : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"}) {
        struct stat st {};
        if (::stat(p, &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    struct stat st {};
    return ::stat("/bin/zsh", &st) == 0;  // its login files may know one
}

}  // namespace noverra::test
