/*
 * Gives each test its own folder tree and points both the test process and its child processes
 * into it. SetUp has to run first, as child_env, noverra and open_db read the paths it fills in.
 * Code run inside the test sees those paths through variables set with env_, while a child gets a
 * map built from nothing by child_env. TearDown removes the tree, and env_ restores the variables
 * later, when the fixture object is destroyed.
 */
#include "support/fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace noverra::test {

namespace fs = std::filesystem;

// Hint "A.b" gives a folder like "A_b-4711-0". The process id keeps test programs running side by
// side apart, and the counter separates calls within one process.
fs::path fresh_test_dir(const std::string& hint) {
    static std::atomic<int> counter{0};
    std::string safe;
    for (char c : hint) safe += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    fs::path p = fs::path(NOVERRA_TEST_ROOT) /
                 (safe + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    // A process id can come round again, so a folder left by an earlier run is emptied first.
    fs::remove_all(p);
    fs::create_directories(p);
    // Resolves symbolic links; canonical needs an existing path, so this follows the creation.
    return fs::canonical(p);
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

static const char* const kManagedEnv[] = {"HOME", "NOVERRA_HOME", "CLAUDE_CONFIG_DIR", "CLAUDE_PROJECT_DIR",
                                          "CLAUDE_PID", "CLAUDE_CODE_SESSION_ID", "NOVERRA_BRIEFING_CHARS",
                                          "XDG_DATA_HOME"};

void NoverraTest::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = fresh_test_dir(std::string(info->test_suite_name()) + "_" + info->name());
    home = root / "home";
    data = root / "data";
    claude = root / "home/.claude";
    fs::create_directories(home);
    fs::create_directories(claude);
    // Clearing the whole list first keeps the developer's own values for the variables not set
    // below out of the test.
    for (const char* k : kManagedEnv) env_.unset(k);
    env_.set("HOME", home.string());
    env_.set("NOVERRA_HOME", data.string());
    env_.set("CLAUDE_CONFIG_DIR", claude.string());
}

void NoverraTest::TearDown() {
    // A failed test leaves its folder behind for inspection.
    if (!HasFailure()) fs::remove_all(root);
}

std::map<std::string, std::string> NoverraTest::child_env() const {
    std::map<std::string, std::string> env;
    if (const char* p = std::getenv("PATH")) env["PATH"] = p;
    env["HOME"] = home.string();
    env["NOVERRA_HOME"] = data.string();
    env["CLAUDE_CONFIG_DIR"] = claude.string();
    env["LANG"] = "C.UTF-8";
    // Sanitizer settings travel to the child so that its reports fail the test too.
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"})
        if (const char* v = std::getenv(k)) env[k] = v;
    return env;
}

RunResult NoverraTest::noverra(const std::vector<std::string>& args, const std::string& input,
                               const fs::path& cwd, const std::map<std::string, std::string>& extra_env) const {
    RunOptions o;
    o.argv.push_back(NOVERRA_BIN);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = child_env();
    // Applied last, so a caller's value replaces the fixture's, even for HOME.
    for (const auto& [k, v] : extra_env) o.env[k] = v;
    o.input = input;
    o.cwd = cwd.empty() ? root : cwd;
    return run_process(o);
}

Database NoverraTest::open_db() const {
    auto db = open_database(data);
    if (!db) ADD_FAILURE() << "open_database: " << db.error().full_form();
    return std::move(db).value();
}

}  // namespace noverra::test
