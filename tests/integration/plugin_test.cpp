// The plugin installer and the probe against a scripted `claude` that logs its
// calls: the files written, the order of the runs, failures and the status.
#include <sys/stat.h>

#include "claude_fixture.hpp"
#include "integration/integration.hpp"
#include "integration/internal.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using app::install_plugin;
using app::probe_integration;

// Tests set up a scripted claude, run the installer or the probe, and then compare the logged
// calls, the files below the data folder and the returned status. The log grows across runs, so a
// test that loops over cases removes it before each one.
class PluginTest : public ClaudeTest {
protected:
    fs::path market() const { return data / "integration"; }
    fs::path plugin() const { return data / "integration/plugin"; }
    std::string add_call() const { return "plugin marketplace add " + market().string(); }
    // The installer with a small stand-in for `noverra`: copying the real program
    // is the first install test's business only.
    Result<app::IntegrationStatus> install(bool allow_tools, const fs::path& at = {}) {
        return app::integration::install_plugin_copying(at.empty() ? data : at, allow_tools,
                                                        small_program(root / "app/noverra"));
    }
};

// A final line break ends the last line and does not start an empty one: "a\nb" and "a\nb\n" both
// give a and b, and an empty text gives no lines. Callers that care about the final break must
// look at the text itself.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

TEST_F(PluginTest, WithoutClaudeNothingIsWritten) {
    if (machine_has_claude()) GTEST_SKIP() << "this machine has a claude outside the test's home";
    // The real install_plugin is used here because the lookup of claude has to fail before
    // anything is copied or written.
    auto r = install_plugin(data, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_form(), "Claude Code was not found on this Mac");
    EXPECT_FALSE(fs::exists(market()));
    EXPECT_FALSE(fs::exists(claude / "settings.json"));

    // The probe has no failure result: without claude it still reports the app version and the
    // settings path, with null for what it could not learn.
    auto s = probe_integration();
    EXPECT_EQ(app::to_json(s).dump(),
              R"({"claude_path":null,"claude_version":null,"installed":false,"enabled":false,"plugin_version":null,)"
              R"("app_version":"0.6.10","update_available":false,"tools_allowed":false,"settings_path":"~/.claude/settings.json"})");
}

TEST_F(PluginTest, FirstInstallWritesThePluginAndRunsAddProbeInstallProbe) {
    // The first list is what claude reports before the plugin is installed, the second what it
    // reports afterwards.
    stateful_fake("[]", plugin_list_with("0.6.10", true));
    auto r = install_plugin(data, false);
    ASSERT_TRUE(r) << r.error().full_form();
    // The first probe, a version run and a list run, decides between install and update. The
    // second one runs after the change and supplies the returned status, so a status from the
    // first would still say not installed.
    EXPECT_EQ(calls(), (std::vector<std::string>{add_call(), "--version", "plugin list --json",
                                                 "plugin install noverra@noverra", "--version",
                                                 "plugin list --json"}));
    EXPECT_EQ(app::to_json(*r).dump(),
              R"({"claude_path":")" + (home / ".local/bin/claude").string() +
                  R"(","claude_version":"2.1.348","installed":true,"enabled":true,"plugin_version":"0.6.10",)"
                  R"("app_version":"0.6.10","update_available":false,"tools_allowed":false,"settings_path":"~/.claude/settings.json"})");

    // The keys are sorted and there is no line break at the end, here and in marketplace.json. The
    // .mcp.json below differs in both: command stands before args, and the text ends with a line
    // break.
    EXPECT_EQ(read_file(plugin() / ".claude-plugin/plugin.json"), R"({
  "description": "Shared memory across all your projects: Claude starts every session with what it learned elsewhere, and you review it all in the Noverra dashboard.",
  "keywords": [
    "memory",
    "knowledge-base",
    "mcp"
  ],
  "name": "noverra",
  "version": "0.6.10"
})");
    // The source ./plugin is relative to the marketplace folder, which is why the plugin has to
    // lie directly below market().
    EXPECT_EQ(read_file(market() / ".claude-plugin/marketplace.json"), R"({
  "description": "Noverra for Claude Code",
  "name": "noverra",
  "owner": {
    "name": "Noverra"
  },
  "plugins": [
    {
      "description": "Shared memory across all your projects: Claude starts every session with what it learned elsewhere, and you review it all in the Noverra dashboard.",
      "name": "noverra",
      "source": "./plugin",
      "version": "0.6.10"
    }
  ]
})");
    EXPECT_EQ(read_file(plugin() / ".mcp.json"), R"({
  "mcpServers": {
    "mnem": {
      "command": "${CLAUDE_PLUGIN_ROOT}/bin/noverra",
      "args": ["mcp"]
    }
  }
}
)");
    // The copied program is the sibling `noverra`, whole and executable.
    EXPECT_EQ(read_file(plugin() / "bin/noverra"), read_file(NOVERRA_BIN));
    // Equal bytes do not prove that the copy can be run, so the execute permission is checked
    // separately.
    EXPECT_EQ(::access((plugin() / "bin/noverra").c_str(), X_OK), 0);
    // The copy is made under this second name first; finding it here would mean that the final
    // rename did not happen.
    EXPECT_FALSE(fs::exists(plugin() / "bin/noverra.new"));
}

TEST_F(PluginTest, TheHookTableAndPromptsHaveTheirLinesAndFinalLineBreak) {
    stateful_fake("[]", plugin_list_with("0.6.10", true));
    ASSERT_TRUE(install(false));
    struct File {
        const char* path;
        size_t lines;
        const char* first;
        const char* last;
    };
    // Line count, first line and last line together catch a text that was cut short or lost a
    // line, without repeating whole prompts here. Editing a prompt means updating its row.
    for (const File& f : {
             File{"hooks/hooks.json", 33, "{", "}"},
             File{"commands/ideas.md", 9, "---", "4. Answer with a short list of what you saved or updated, with ids. The user reviews them on the Noverra map, where they can make an idea global, delete it or keep it."},
             File{"commands/ideas-all.md", 15, "---", "4. Finish with a short report: chats processed and ideas saved. If mnem_chats_pending said there are more chats than you processed, say that running /noverra:ideas-all again continues where this left off. The user reviews the ideas on the Noverra map."},
             File{"commands/save.md", 12, "---", "6. Answer in one line: what you saved and where (this project or every project)."},
         }) {
        SCOPED_TRACE(f.path);
        std::string text = read_file(plugin() / f.path);
        // This has to stop the test, because back() on an empty string and front() on an empty
        // vector are undefined.
        ASSERT_FALSE(text.empty());
        // Checked on the raw text, since lines_of gives the same lines with or without the final
        // break.
        EXPECT_EQ(text.back(), '\n');
        auto lines = lines_of(text);
        EXPECT_EQ(lines.size(), f.lines);
        EXPECT_EQ(lines.front(), f.first);
        EXPECT_EQ(lines.back(), f.last);
    }
    // ordered_json keeps the events as they stand in the file. The plain json type would sort them
    // and put PreCompact before SessionStart.
    auto hooks = nlohmann::ordered_json::parse(read_file(plugin() / "hooks/hooks.json"));
    std::string events;
    for (auto& [event, v] : hooks["hooks"].items()) {
        const auto& hook = v[0]["hooks"][0];
        // A missing timeout becomes a null value and is printed as null, which is how the expected
        // text shows that SessionEnd sets none.
        events += event + "=" + hook["command"].get<std::string>() + " " + hook.value("timeout", nlohmann::ordered_json()).dump() + ";";
    }
    EXPECT_EQ(events,
              "SessionStart=\"${CLAUDE_PLUGIN_ROOT}/bin/noverra\" hook session-start 10;"
              "PreCompact=\"${CLAUDE_PLUGIN_ROOT}/bin/noverra\" hook pre-compact 5;"
              "Stop=\"${CLAUDE_PLUGIN_ROOT}/bin/noverra\" hook stop 10;"
              "SessionEnd=\"${CLAUDE_PLUGIN_ROOT}/bin/noverra\" hook session-end null;");
    // Index 6 is the seventh line. It is compared raw because the parsed form above hides the
    // escaped quotes, which keep a plugin folder with spaces in its path one word for the shell.
    EXPECT_EQ(lines_of(read_file(plugin() / "hooks/hooks.json"))[6],
              R"(          { "type": "command", "command": "\"${CLAUDE_PLUGIN_ROOT}/bin/noverra\" hook session-start", "timeout": 10 })");
}

// Claude Code refuses to add a marketplace it already has: the installer then
// refreshes it, and updates an installed plugin instead of installing it.
TEST_F(PluginTest, ASecondInstallRefreshesTheMarketplaceAndUpdates) {
    // The scripted add exits with 1, which must lead to the refresh and not end the install. The
    // plugin is listed as installed, so an update runs even though its version is already 0.6.10.
    stateful_fake(plugin_list_with("0.6.10", true), plugin_list_with("0.6.10", true),
                  {{"plugin marketplace add *", "", "already installed", 1}});
    auto r = install(false);
    ASSERT_TRUE(r) << r.error().full_form();
    EXPECT_EQ(calls(), (std::vector<std::string>{add_call(), "plugin marketplace update noverra", "--version",
                                                 "plugin list --json", "plugin update noverra@noverra",
                                                 "--version", "plugin list --json"}));
    EXPECT_TRUE(r->installed);
    EXPECT_TRUE(r->enabled);
    EXPECT_FALSE(r->update_available);
}

TEST_F(PluginTest, AnInstalledButDisabledPluginIsUpdatedThenEnabled) {
    // Version 0.6.9 is installed but disabled, so the update comes first and enabling follows as a
    // run of its own. Nothing is enabled in the other orders above, where the plugin is not listed
    // as disabled.
    stateful_fake(plugin_list_with("0.6.9", false), plugin_list_with("0.6.10", true));
    auto r = install(false);
    ASSERT_TRUE(r) << r.error().full_form();
    EXPECT_EQ(calls(), (std::vector<std::string>{add_call(), "--version", "plugin list --json",
                                                 "plugin update noverra@noverra", "plugin enable noverra@noverra",
                                                 "--version", "plugin list --json"}));
}

TEST_F(PluginTest, FailuresStopAtTheirStepWithThatRunsError) {
    struct Case {
        std::string name;
        std::string before;
        std::vector<FakeReply> replies;
        std::string error;
        std::string last_call;
    };
    // When both marketplace runs fail, the refresh's error is reported and "add said no" is
    // dropped. The update case prints x to the output and y to the error stream and expects "yx":
    // the error text goes first, and the output is appended with nothing between them.
    const std::vector<Case> cases = {
        {"add and refresh fail", "[]",
         {{"plugin marketplace add *", "", "add said no", 1}, {"plugin marketplace update noverra", "", "offline", 1}},
         "claude plugin marketplace update noverra failed: offline", "plugin marketplace update noverra"},
        {"install fails", "[]", {{"plugin install noverra@noverra", "", "no such plugin", 1}},
         "claude plugin install noverra@noverra failed: no such plugin", "plugin install noverra@noverra"},
        {"update fails", plugin_list_with("0.6.9", false), {{"plugin update noverra@noverra", "x", "y", 2}},
         "claude plugin update noverra@noverra failed: yx", "plugin update noverra@noverra"},
        {"enable fails", plugin_list_with("0.6.10", false), {{"plugin enable noverra@noverra", "", "nope", 1}},
         "claude plugin enable noverra@noverra failed: nope", "plugin enable noverra@noverra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, calls().back() could be a call from the case before. The marketplace
        // folder goes too, so that the copied program found below must come from this run.
        fs::remove(log);
        fs::remove_all(market());
        stateful_fake(c.before, plugin_list_with("0.6.10", true), c.replies);
        // Tools are allowed on purpose: only then does a missing settings.json prove that the
        // install stopped before the permission step.
        auto r = install(true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full_form(), c.error);
        EXPECT_EQ(calls().back(), c.last_call);
        // What was done before the failure stays; the permission step never came.
        EXPECT_TRUE(fs::exists(plugin() / "bin/noverra"));
        EXPECT_FALSE(fs::exists(claude / "settings.json"));
    }
}

TEST_F(PluginTest, AllowToolsAddsThePermissionAndWithoutItAnEntryStays) {
    stateful_fake("[]", plugin_list_with("0.6.10", true));
    auto r = install(true);
    ASSERT_TRUE(r) << r.error().full_form();
    EXPECT_TRUE(r->tools_allowed);
    // False here means leave the permission alone, not remove it, unlike the same value passed to
    // set_tools_permission. An entry from an earlier install therefore still counts as allowed.
    r = install(false);
    ASSERT_TRUE(r) << r.error().full_form();
    EXPECT_TRUE(r->tools_allowed);
    EXPECT_NE(read_file(claude / "settings.json").find("mcp__plugin_noverra_mnem__*"), std::string::npos);
}

TEST_F(PluginTest, APermissionFailureEndsTheInstallWithItsError) {
    stateful_fake("[]", plugin_list_with("0.6.10", true));
    // This is valid JSON of the wrong shape, so it is the permission step that refuses it, with
    // its own message and no mention of the installer.
    write_file(claude / "settings.json", "[]");
    auto r = install(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_form(), "settings.json is not a JSON object");
    // The permission step comes after the plugin is registered and before the closing probe. The
    // plugin stays installed although the call returns an error.
    EXPECT_EQ(calls().back(), "plugin install noverra@noverra");
}

TEST_F(PluginTest, TheCopyReplacesALeftoverTemporaryFileAndTheOldProgram) {
    stateful_fake("[]", plugin_list_with("0.6.10", true));
    // Both names are taken beforehand: the leftover must not block the copy or leave any of its
    // bytes in it, and the final rename has to replace an existing program.
    write_file(plugin() / "bin/noverra.new", "half a program");
    write_file(plugin() / "bin/noverra", "old program");
    fs::path program = small_program(root / "app/noverra");
    auto r = app::integration::install_plugin_copying(data, false, program);
    ASSERT_TRUE(r) << r.error().full_form();
    EXPECT_EQ(read_file(plugin() / "bin/noverra"), read_file(program));
    EXPECT_EQ(::access((plugin() / "bin/noverra").c_str(), X_OK), 0);
    EXPECT_FALSE(fs::exists(plugin() / "bin/noverra.new"));
}

TEST_F(PluginTest, AMissingProgramIsNamedAndNothingIsRegistered) {
    stateful_fake("[]", plugin_list_with("0.6.10", true));
    fs::path program = root / "app/noverra";
    auto r = app::integration::install_plugin_copying(data, false, program);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_form(), "bundled noverra binary not found at " + program.string());
    // The program is checked before claude is run at all, so a broken app folder never registers a
    // marketplace that has no program in it.
    EXPECT_TRUE(calls().empty());
    // The path now exists, so a check for mere existence would pass; it has to be a regular file.
    fs::create_directories(program);  // a folder is no program either
    r = app::integration::install_plugin_copying(data, false, program);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_form(), "bundled noverra binary not found at " + program.string());
}

TEST_F(PluginTest, ThePluginFollowsNoverraHome) {
    stateful_fake("[]", plugin_list_with("0.6.10", true));
    // The folder name contains a space, so the path must reach claude and the file system unsplit.
    fs::path elsewhere = root / "other data";
    ASSERT_TRUE(install(false, elsewhere));
    EXPECT_EQ(calls().front(), "plugin marketplace add " + (elsewhere / "integration").string());
    EXPECT_TRUE(fs::exists(elsewhere / "integration/plugin/.mcp.json"));
}

TEST_F(PluginTest, TheProbeReadsVersionAndPluginListAsClaudeCodePrintsThem) {
    struct Case {
        std::string name;
        std::string version_out;
        int version_code;
        std::string list;
        std::string expected;  // claude_version .. update_available
    };
    // The product name is cut out wherever it occurs, so a version text of nothing but names
    // becomes an empty string, while a failed run gives null. A list that cannot be used means not
    // installed, not an error. A missing version counts as an available update, and an enabled
    // that is not a boolean counts as false. With two entries for the plugin, the 7 is passed over
    // and the first match decides: 0.5.0 differs from 0.6.10, so an update is available.
    const std::vector<Case> cases = {
        {"version with its name", "2.1.3 (Claude Code)\n", 0, plugin_list_with("0.6.10", true),
         R"("2.1.3",true,true,"0.6.10",false)"},
        {"bare version", "2.1.3\n", 0, "[]", R"("2.1.3",false,false,null,false)"},
        {"only the name", "(Claude Code)(Claude Code)", 0, "[]", R"("",false,false,null,false)"},
        {"failed version run", "", 1, "[]", R"(null,false,false,null,false)"},
        {"list is an object", "1\n", 0, R"({"id":"noverra@noverra","enabled":true,"version":"0.6.10"})",
         R"("1",false,false,null,false)"},
        {"list not JSON", "1\n", 0, "Plugins:\n  noverra@noverra", R"("1",false,false,null,false)"},
        {"no version member", "1\n", 0, R"([{"id":"noverra@noverra","enabled":true}])",
         R"("1",true,true,null,true)"},
        {"enabled not a boolean", "1\n", 0, R"([{"id":"noverra@noverra","enabled":"yes","version":"0.6.10"}])",
         R"("1",true,false,"0.6.10",false)"},
        {"first of two entries decides", "1\n", 0,
         R"([7,{"id":"noverra@noverra","enabled":false,"version":"0.5.0"},{"id":"noverra@noverra","enabled":true,"version":"0.6.10"}])",
         R"("1",true,false,"0.5.0",true)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_claude({{"--version", c.version_out, "", c.version_code}, {"plugin list --json", c.list}});
        auto j = app::to_json(probe_integration());
        // dump() keeps null and the empty string apart as null and "", which the version cases
        // depend on.
        std::string got = j["claude_version"].dump() + "," + j["installed"].dump() + "," + j["enabled"].dump() + "," +
                          j["plugin_version"].dump() + "," + j["update_available"].dump();
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(PluginTest, TheSettingsPathIsShownWithTildeOnlyInsideTheHomeFolder) {
    // No run is scripted, since the settings path does not depend on what claude answers.
    fake_claude({});
    EXPECT_EQ(probe_integration().settings_path, "~/.claude/settings.json");
    setenv("CLAUDE_CONFIG_DIR", (root / "config").c_str(), 1);
    EXPECT_EQ(probe_integration().settings_path, (root / "config/settings.json").string());
    // Compared by whole components: a sibling that starts with the same letters is outside.
    setenv("CLAUDE_CONFIG_DIR", (home.string() + "-other/config").c_str(), 1);
    // A plain prefix test on the text would take this folder for part of home and show
    // ~-other/config/settings.json.
    EXPECT_EQ(probe_integration().settings_path, home.string() + "-other/config/settings.json");
}

TEST_F(PluginTest, TheRefresherReinstallsOnlyAnInstalledPluginOfAnotherVersion) {
    struct Case {
        std::string name;
        std::string list;
        bool reinstalls;
    };
    // Any version other than the app's own leads to a reinstall, and a missing one counts as
    // different. A plugin that is not installed is left so: refreshing must not install it for a
    // user who has none.
    for (const Case& c : {Case{"same version", plugin_list_with("0.6.10", true), false},
                          Case{"not installed", "[]", false},
                          Case{"older version", plugin_list_with("0.6.9", true), true},
                          Case{"no version", R"([{"id":"noverra@noverra","enabled":true}])", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        // Written anew for each case with content that adding the permission would change, so the
        // comparison at the end notices any write by the refresher.
        write_file(claude / "settings.json", "{}");
        stateful_fake(c.list, plugin_list_with("0.6.10", true));
        auto r = app::refresh_plugin(data);
        // Having nothing to refresh is a success too. The outer result carries the error, and the
        // optional inside it is empty when no reinstall was needed.
        ASSERT_TRUE(r) << r.error().full_form();
        EXPECT_EQ(r->has_value(), c.reinstalls);
        auto got = calls();
        // The marketplace add is the installer's first run, so counting it tells whether the
        // installer was started, and started just once.
        EXPECT_EQ(std::count(got.begin(), got.end(), add_call()), c.reinstalls ? 1 : 0);
        if (c.reinstalls) {
            EXPECT_EQ(app::to_json(**r)["plugin_version"], "0.6.10");
        }
        EXPECT_EQ(read_file(claude / "settings.json"), "{}");  // the permission is left as it is
    }
}

TEST_F(PluginTest, AFailedRefreshReturnsTheInstallersError) {
    // The list for after the update is empty because the update fails before it could be asked
    // for.
    stateful_fake(plugin_list_with("0.6.9", true), "", {{"plugin update noverra@noverra", "", "disk full", 1}});
    auto r = app::refresh_plugin(data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_form(), "claude plugin update noverra@noverra failed: disk full");
}

TEST_F(PluginTest, SetupWithoutAllowToolsLeavesTheSettingsAndFailsWithClaudesError) {
    RunOptions o;
    // The app program lies in the same folder as NOVERRA_BIN. It runs as a process of its own, so
    // exit status and both output streams are checked as a caller of the command would see them.
    o.argv = {(fs::path(NOVERRA_BIN).parent_path() / "noverra-app").string(), "--setup", "--no-allow-tools"};
    o.env = child_env();
    o.cwd = root;
    stateful_fake("[]", plugin_list_with("0.6.10", true));
    auto r = run_process(o);
    ASSERT_EQ(r.status, 0) << r.err;
    // The standard output has to be the JSON summary alone; any other line in it would make the
    // parser throw.
    auto summary = nlohmann::json::parse(r.out);
    EXPECT_EQ(summary["integration"]["installed"], true);
    EXPECT_EQ(summary["integration"]["tools_allowed"], false);
    EXPECT_FALSE(fs::exists(claude / "settings.json"));

    // Clears the calls of the successful run before the second, failing setup.
    fs::remove(log);
    stateful_fake("[]", "", {{"plugin install noverra@noverra", "", "network unreachable", 1}});
    // Drops --no-allow-tools, so this run does not opt out of the permission. The settings file
    // must be missing all the same, because the failed plugin install ends the setup before that
    // step.
    o.argv.pop_back();
    r = run_process(o);
    EXPECT_EQ(r.status, 1);
    // A failed setup prints no partial summary: the output stays empty, and the reason goes to the
    // error stream as a single line.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Noverra setup failed: claude plugin install noverra@noverra failed: network unreachable\n");
    EXPECT_FALSE(fs::exists(claude / "settings.json"));
}

}  // namespace
}  // namespace noverra::test
