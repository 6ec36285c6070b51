#include <sys/stat.h>

#include <cstring>

#include "integration/internal.hpp"
#include "noverra/platform.hpp"
#include "noverra/text.hpp"

extern char** environ;

namespace noverra::app {

namespace fs = std::filesystem;

namespace integration {

bool is_regular_file_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace integration

namespace {

// A login shell's start-up files may wait on something; the lookup then gives up.
constexpr auto kShellLimit = std::chrono::seconds(30);

// The shell that knows the user's PATH. A program started from the desktop does
// not inherit what the user's shell start-up files add, so ask a login shell.
fs::path login_shell() {
    if (integration::is_regular_file_at("/bin/zsh")) return "/bin/zsh";
    if (auto shell = env_var("SHELL"); shell && !shell->empty() && fs::path(*shell).is_absolute())
        return *shell;
    return "/bin/bash";
}

std::optional<fs::path> ask_login_shell() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    ClaudeRunLimits limits;
    limits.time_limit = kShellLimit;
    limits.max_output = size_t(1) << 20;
    auto run = integration::run_captured({login_shell().string(), "-lc", "command -v claude"}, env, limits);
    auto* got = std::get_if<integration::Captured>(&run);
    if (!got) return std::nullopt;
    std::string found = trim_unicode(utf8_lossy(got->out));
    if (found.empty() || !integration::is_regular_file_at(found)) return std::nullopt;
    return fs::path(found);
}

}  // namespace

fs::path claude_home() {
    auto home = home_dir();
    return home ? *home : fs::path("/");
}

std::optional<fs::path> find_claude() {
    fs::path home = claude_home();
    std::vector<fs::path> candidates = {
        home / ".local/bin/claude",   home / ".claude/local/claude", "/opt/homebrew/bin/claude",
        "/usr/local/bin/claude",      home / ".npm-global/bin/claude", home / ".bun/bin/claude",
    };
    std::error_code ec;
    fs::directory_iterator it(home / ".nvm/versions/node", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) candidates.push_back(it->path() / "bin/claude");
    // npm's global folder when the user moved it with npm's own variable.
    if (auto prefix = env_var("NPM_CONFIG_PREFIX"); prefix && !prefix->empty())
        candidates.push_back(fs::path(*prefix) / "bin/claude");

    for (const auto& c : candidates)
        if (integration::is_regular_file_at(c)) return c;
    return ask_login_shell();
}

}  // namespace noverra::app
