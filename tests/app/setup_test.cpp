// `noverra-app --setup` as a program: a fresh HOME, NOVERRA_HOME and
// CLAUDE_CONFIG_DIR, a Claude Code folder to import, and a `claude` of the test's own.
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <thread>

#include "app/support/app_fixture.hpp"
#include "noverra/import.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;

// Runs the built app as a child process in the test's own folders, then checks its output, the
// store it left behind and the calls that the fake `claude` logged. The file written in SetUp
// explains the counts of 1 in the printed summary.
class SetupTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        // One project with a chat and one memory file.
        fs::path folder = claude / "projects" / encode_project_dir("/w/app");
        // The file name is the chat's id, and `cwd` names the same project as the encoded folder.
        write_file(folder / "0198f2a4-5c3e-7abc-8def-000000000001.jsonl",
                   Json{{"type", "user"}, {"cwd", "/w/app"}, {"message", {{"content", "hello"}}}}.dump() + "\n");
        write_file(folder / "memory" / "a.md", "---\nname: A\n---\nx");
    }
    // A `claude` that logs its calls and keeps the plugin list in a file: empty
    // until the plugin is installed, then the plugin at the app's version.
    void fake_claude() {
        // `log` is set only here, so calls() has nothing to read in a test that did not call this
        // first.
        log = root / "claude-calls.log";
        fs::path list = root / "plugin-list.json";
        fs::path bin = home / ".local/bin/claude";
        // "$*" joins the arguments with spaces, so a call is one line in the log and each pattern
        // matches a whole command line. Until an install or update writes the list file, `cat`
        // fails and '[]' is printed instead. A command without a pattern, such as `plugin
        // marketplace add`, is logged and succeeds.
        write_file(bin, "#!/bin/sh\n"
                        "echo \"$*\" >> '" + log.string() + "'\n"
                        "case \"$*\" in\n"
                        "  --version) echo '2.1.0 (Claude Code)' ;;\n"
                        "  'plugin list --json') cat '" + list.string() + "' 2>/dev/null || echo '[]' ;;\n"
                        "  'plugin install noverra@noverra'|'plugin update noverra@noverra')\n"
                        "    echo '[{\"id\":\"noverra@noverra\",\"enabled\":true,\"version\":\"0.6.10\"}]' > '" +
                            list.string() + "' ;;\n"
                        "esac\n"
                        "exit 0\n");
        // A newly written file is not executable as a rule; without this the app could not run it.
        fs::permissions(bin, fs::perms::owner_all);
    }
    // The logged command lines, oldest first, with the arguments of a call joined by spaces.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(log));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // `args` replaces the default, so a test that passes its own flags must include --setup
    // itself.
    RunResult setup(const std::vector<std::string>& args = {"--setup"}) const {
        RunOptions o;
        o.argv = {NOVERRA_APP_BIN};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = child_env();
        // Without the two display variables the child is told of no display to open a window on:
        // setup has to do its work without one.
        o.env.erase("DISPLAY");
        o.env.erase("WAYLAND_DISPLAY");
        o.cwd = root;
        return run_process(o);
    }
    std::optional<std::string> onboarding_done() {
        // A fresh connection, opened after the child has ended, reads what it committed. No value
        // means that the row does not exist.
        Database db = open_db();
        return *db.query_text("SELECT value FROM settings WHERE key = 'onboarding_done'");
    }
    fs::path log;
};

TEST_F(SetupTest, PrintsTheSortedPrettySummaryAndMarksOnboardingDone) {
    fake_claude();
    RunResult r = setup();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Pretty-printed with two spaces, keys in byte order at every level, one final newline.
    std::string plugin_path = path_text(home / ".local/bin/claude");
    // Compared byte for byte. The claude_version is the first word of the script's '2.1.0 (Claude
    // Code)', and plugin_version comes from the list that the script writes on install, so the app
    // must read that list after installing.
    EXPECT_EQ(r.out, "{\n"
                     "  \"data_dir\": \"" + data.string() + "\",\n"
                     "  \"imported\": {\n"
                     "    \"added\": 1,\n"
                     "    \"archived\": 0,\n"
                     "    \"chats\": 1,\n"
                     "    \"projects\": 1,\n"
                     "    \"unchanged\": 0,\n"
                     "    \"updated\": 0\n"
                     "  },\n"
                     "  \"integration\": {\n"
                     "    \"app_version\": \"0.6.10\",\n"
                     "    \"claude_path\": \"" + plugin_path + "\",\n"
                     "    \"claude_version\": \"2.1.0\",\n"
                     "    \"enabled\": true,\n"
                     "    \"installed\": true,\n"
                     "    \"plugin_version\": \"0.6.10\",\n"
                     "    \"settings_path\": \"~/.claude/settings.json\",\n"
                     "    \"tools_allowed\": true,\n"
                     "    \"update_available\": false\n"
                     "  },\n"
                     "  \"memories\": 1,\n"
                     "  \"projects\": 1\n"
                     "}\n");
    auto done = onboarding_done();
    ASSERT_TRUE(done.has_value());
    // regex_match needs the whole text to fit: a UTC time in whole seconds, with nothing before or
    // after it.
    EXPECT_TRUE(std::regex_match(*done, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << *done;
    auto c = calls();
    // Each search is for a whole logged line. Other calls may come before, between or after these
    // two.
    EXPECT_NE(std::find(c.begin(), c.end(), "plugin marketplace add " + (data / "integration").string()), c.end());
    EXPECT_NE(std::find(c.begin(), c.end(), "plugin install noverra@noverra"), c.end());
}

TEST_F(SetupTest, NoAllowToolsLeavesClaudeCodesSettingsUntouched) {
    fake_claude();
    // The uneven spacing is deliberate: parsing and writing the file again would change the bytes
    // even if the content stayed the same.
    const std::string original = "{\"theme\": \"dark\",\n \"permissions\": {\"allow\": []}}";
    write_file(claude / "settings.json", original);
    // The flag stands before --setup here, so the order of the two must not matter.
    RunResult r = setup({"--no-allow-tools", "--setup"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(claude / "settings.json"), original);
    EXPECT_FALSE(fs::exists(claude / "settings.json.noverra-backup"));
    // The allow list was left empty, and the summary has to say so.
    EXPECT_EQ(Json::parse(r.out)["integration"]["tools_allowed"], false);
}

TEST_F(SetupTest, FlagsAnywhereAndTwiceStillRunOneSetupEachTime) {
    fake_claude();
    RunResult first = setup({"extra", "--setup", "--setup"});
    ASSERT_EQ(first.status, 0) << first.err;
    // Each setup adds the marketplace once, so these lines count the setups. `rfind(text, 0) == 0`
    // tests whether the line begins with the text.
    auto installs = [&] {
        auto c = calls();
        return std::count_if(c.begin(), c.end(),
                             [](const std::string& l) { return l.rfind("plugin marketplace add ", 0) == 0; });
    };
    EXPECT_EQ(installs(), 1);
    auto done_first = onboarding_done();
    // The stored time has whole seconds only; a wait of 1.1 s makes sure that the second run falls
    // in a later one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    RunResult second = setup();
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(installs(), 2);
    // The chat came in with the first run, so the second finds it unchanged instead of adding it
    // again.
    EXPECT_EQ(Json::parse(second.out)["imported"]["unchanged"], 1);
    auto done_second = onboarding_done();
    ASSERT_TRUE(done_first && done_second);
    // The times have a fixed width with the year first, so comparing them as text compares them in
    // time.
    EXPECT_GT(*done_second, *done_first);
}

TEST_F(SetupTest, WithoutClaudeCodeTheImportStaysAndOnboardingIsNotMarked) {
    // fake_claude() was not called, so there is no `claude` in the test's home.
    RunResult r = setup();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Noverra setup failed: Claude Code was not found on this Mac\n");
    EXPECT_FALSE(onboarding_done().has_value());
    Database db = open_db();
    // The chat was imported before the run failed, and the failure does not take it back.
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM sessions")->value_or(0), 1);
}

TEST_F(SetupTest, AStoreThatCannotBeOpenedFailsWithItsError) {
    fake_claude();
    // A plain file now stands where the data folder should be, so the store cannot be created in
    // it.
    write_file(data, "not a folder");
    RunResult r = setup();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Noverra setup failed: ", 0), 0u) << r.err;
    // The script logs each call, so a missing log shows that `claude` was never started.
    EXPECT_FALSE(fs::exists(log));
}

// With the real Claude Code CLI: the plugin is registered, installed and enabled.
TEST_F(SetupTest, RealClaudeCodeListsThePluginInstalledAndEnabledAtTheAppVersion) {
    fs::path cli = fs::path(NOVERRA_SOURCE_DIR) / "tests/claude-cli/node_modules/.bin/claude";
    ASSERT_TRUE(fs::exists(cli)) << "the Claude Code CLI is missing: run scripts/install-deps.sh";
    fs::create_directories(home / ".local/bin");
    // canonical() turns the CLI's path into an absolute one with its own links resolved, so the
    // new link works from the test's home. It needs an existing file, hence the check before it.
    fs::create_symlink(fs::canonical(cli), home / ".local/bin/claude");
    RunResult r = setup();
    ASSERT_EQ(r.status, 0) << r.err;
    Json integration = Json::parse(r.out)["integration"];
    EXPECT_EQ(integration["installed"], true);
    EXPECT_EQ(integration["enabled"], true);
    EXPECT_EQ(integration["plugin_version"], "0.6.10");
    EXPECT_EQ(integration["tools_allowed"], true);

    // Asks the CLI itself in the same environment, to compare its list with what the app's summary
    // claims.
    RunOptions o;
    o.argv = {(home / ".local/bin/claude").string(), "plugin", "list", "--json"};
    o.env = child_env();
    o.cwd = root;
    RunResult list = run_process(o);
    ASSERT_EQ(list.status, 0) << list.err;
    bool found = false;
    for (const auto& p : Json::parse(list.out)) {
        // Other plugins are passed over; an entry without an id counts as having an empty one.
        if (p.value("id", "") != "noverra@noverra") continue;
        found = true;
        EXPECT_EQ(p["enabled"], true);
        EXPECT_EQ(p["version"], "0.6.10");
    }
    EXPECT_TRUE(found) << list.out;
    Json settings = Json::parse(read_file(claude / "settings.json"));
    EXPECT_NE(settings["permissions"]["allow"].dump().find("mcp__plugin_noverra_mnem__*"), std::string::npos);
}

}  // namespace
}  // namespace noverra::test

namespace noverra::test {
namespace {

// Starts the app without --setup, so the failure comes from the window path and has a message of
// its own.
class AppStartTest : public NoverraTest {};

// The window path opens the store first: with a data folder that cannot be made
// the app stops before any window, whether or not a stray --no-allow-tools is given.
TEST_F(AppStartTest, AStoreThatCannotBeOpenedEndsTheStartBeforeAnyWindow) {
    write_file(data, "not a folder");
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--no-allow-tools"}}) {
        RunOptions o;
        o.argv = {NOVERRA_APP_BIN};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = child_env();
        o.cwd = root;
        RunResult r = run_process(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("could not open the Noverra database: ", 0), 0u) << r.err;
    }
}

}  // namespace
}  // namespace noverra::test
