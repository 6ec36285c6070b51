// The plugin commands through the dispatcher's frame: their arguments, their
// order of steps and what each leaves in Claude Code and its settings.
#include <sys/stat.h>

#include <memory>

#include "claude_fixture.hpp"
#include "commands/frame.hpp"
#include "integration/integration.hpp"
#include "state/state.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using app::Json;

// Compared as an exact string; the settings texts in the tests below repeat it letter for letter.
constexpr const char* kEntry = "mcp__plugin_noverra_mnem__*";

class PluginCommandsTest : public ClaudeTest {
protected:
    void SetUp() override {
        ClaudeTest::SetUp();
        auto db = open_database(data);
        // If SetUp fails fatally, the test body doesn't run, so no test meets an empty app
        // pointer.
        ASSERT_TRUE(db) << db.error().full_form();
        app = std::make_unique<app::AppState>(app::DataDir{data}, std::move(db).value());
    }
    void TearDown() override {
        // The app state owns the database, so it is released before the base class takes down the
        // surroundings it was opened in.
        app.reset();
        ClaudeTest::TearDown();
    }
    app::Answer call(std::string_view name, const Json& args = Json::object()) {
        // The member named app doesn't hide the namespace here, since only namespaces and types
        // are considered in front of a double colon.
        return app::invoke_now(*app, name, args);
    }
    Json call_ok(std::string_view name, const Json& args = Json::object()) {
        auto a = call(name, args);
        EXPECT_TRUE(a.ok) << name << ": " << a.text;
        // After a failed call the answer is a null value, so the text of an error is never parsed
        // as JSON and the test reports its own checks instead.
        return a.ok ? Json::parse(a.text) : Json();
    }
    std::string call_err(std::string_view name, const Json& args = Json::object()) {
        auto a = call(name, args);
        EXPECT_FALSE(a.ok) << name << " answered " << a.text;
        return a.text;
    }
    fs::path settings() const { return claude / "settings.json"; }
    size_t entries() const {
        auto doc = nlohmann::json::parse(read_file(settings()));
        // Reading a missing key of this non-const document yields null, which iterates as an empty
        // list, so settings without permissions count as 0. The file itself has to exist and hold
        // JSON.
        const auto& list = doc["permissions"]["allow"];
        return size_t(std::count(list.begin(), list.end(), kEntry));
    }

    std::unique_ptr<app::AppState> app;
};

TEST_F(PluginCommandsTest, WithoutClaudeTheStatusSaysSoAndChangesFail) {
    if (machine_has_claude()) GTEST_SKIP() << "this machine has a claude outside the test's home";
    Json s = call_ok("integration_status");
    EXPECT_EQ(s["claude_path"], nullptr);
    EXPECT_EQ(s["installed"], false);
    EXPECT_EQ(s["settings_path"], "~/.claude/settings.json");
    EXPECT_EQ(call_err("install_integration", {{"allowTools", true}}), "Claude Code was not found on this Mac");
    EXPECT_EQ(call_err("uninstall_integration"), "Claude Code was not found on this Mac");
    // Claude Code has to be looked for before anything is written, so a failed install leaves
    // neither plugin files nor settings behind.
    EXPECT_FALSE(fs::exists(data / "integration"));
    EXPECT_FALSE(fs::exists(settings()));
}

TEST_F(PluginCommandsTest, TheStatusAnswersItsNineKeysInOrder) {
    stateful_fake(plugin_list_with("0.6.9", true), "");
    Json s = call_ok("integration_status");
    std::string keys;
    // The expected order is not alphabetical, so the answer has to be kept in a JSON type that
    // preserves the order in which keys were added.
    for (auto& [k, v] : s.items()) keys += k + ",";
    EXPECT_EQ(keys, "claude_path,claude_version,installed,enabled,plugin_version,app_version,update_available,"
                    "tools_allowed,settings_path,");
    EXPECT_EQ(s["plugin_version"], "0.6.9");
    EXPECT_EQ(s["update_available"], true);
}

TEST_F(PluginCommandsTest, InstallWithoutItsFlagIsRefusedBeforeAnythingRuns) {
    stateful_fake("[]", plugin_list_with("0.6.10", true));
    // The flag is missing, a string, spelled differently, or null. None of these may be taken as
    // false, and each error has to name the flag.
    for (const Json& args : {Json::object(), Json{{"allowTools", "yes"}}, Json{{"allow_tools", true}},
                             Json{{"allowTools", nullptr}}}) {
        SCOPED_TRACE(args.dump());
        EXPECT_NE(call_err("install_integration", args).find("allowTools"), std::string::npos);
    }
    // An empty log shows that the arguments were checked before the first run of claude, the
    // harmless version query included.
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(fs::exists(data / "integration"));
}

TEST_F(PluginCommandsTest, InstallWithoutAllowingKeepsAnEarlierPermission) {
    stateful_fake("[]", plugin_list_with("0.6.10", true));
    write_file(settings(), R"({"permissions":{"allow":["mcp__plugin_noverra_mnem__*"]}})");
    // False means only that no permission is added. An entry that is already there stays, and the
    // status in the answer still reports the tools as allowed.
    Json s = call_ok("install_integration", {{"allowTools", false}});
    EXPECT_EQ(s["installed"], true);
    EXPECT_EQ(s["tools_allowed"], true);
    EXPECT_TRUE(fs::exists(data / "integration/plugin/.mcp.json"));
}

// Claude Code refusing the uninstall (the plugin is not installed, say) stops the
// command before the marketplace and the permission are touched.
TEST_F(PluginCommandsTest, ARefusedUninstallLeavesMarketplaceAndPermission) {
    fake_claude({{"plugin uninstall noverra@noverra", "", "Plugin \"noverra@noverra\" is not installed", 1}});
    write_file(settings(), R"({"permissions":{"allow":["mcp__plugin_noverra_mnem__*"]}})");
    // What claude printed to its error output is carried into the message after the name of the
    // command that failed.
    EXPECT_EQ(call_err("uninstall_integration"),
              "claude plugin uninstall noverra@noverra failed: Plugin \"noverra@noverra\" is not installed");
    EXPECT_EQ(calls(), std::vector<std::string>{"plugin uninstall noverra@noverra"});
    EXPECT_EQ(entries(), 1u);
}

// Unlike a refused uninstall, a failure at this step doesn't stop the command. By then the plugin
// is gone, and stopping would leave its permission behind.
TEST_F(PluginCommandsTest, AFailedMarketplaceRemovalStillRemovesThePermission) {
    fake_claude({{"plugin marketplace remove noverra", "", "no such marketplace", 1},
                 {"plugin list --json", "[]"}});
    write_file(settings(), R"({"permissions":{"allow":["Read","mcp__plugin_noverra_mnem__*"]}})");
    Json s = call_ok("uninstall_integration");
    // The last two calls come from the fresh status that a successful uninstall answers with.
    EXPECT_EQ(calls(), (std::vector<std::string>{"plugin uninstall noverra@noverra", "plugin marketplace remove noverra",
                                                 "--version", "plugin list --json"}));
    EXPECT_EQ(entries(), 0u);
    EXPECT_EQ(s["tools_allowed"], false);
    EXPECT_EQ(s["installed"], false);
}

TEST_F(PluginCommandsTest, APermissionFailureAfterUninstallAnswersItsError) {
    // With no replies every call succeeds silently, so the only thing that can fail is the edit of
    // the settings, where permissions is a string.
    fake_claude({});
    write_file(settings(), R"({"permissions":"all"})");
    EXPECT_EQ(call_err("uninstall_integration"), "permissions is not an object");
    // Both claude steps have already run and are not undone. No version or list call follows,
    // because an error is answered without a status.
    EXPECT_EQ(calls(), (std::vector<std::string>{"plugin uninstall noverra@noverra", "plugin marketplace remove noverra"}));
    EXPECT_EQ(read_file(settings()), R"({"permissions":"all"})");
}

TEST_F(PluginCommandsTest, SetToolsAllowedAddsOnceAndRemovesEveryCopy) {
    EXPECT_EQ(call("set_tools_allowed", {{"allow", true}}).text, "null");
    struct stat first {};
    ::stat(settings().c_str(), &first);
    EXPECT_EQ(call("set_tools_allowed", {{"allow", true}}).text, "null");
    struct stat second {};
    ::stat(settings().c_str(), &second);
    EXPECT_EQ(entries(), 1u);
    // Putting a new file in place of the old one would change the inode number.
    EXPECT_EQ(first.st_ino, second.st_ino);  // the second call wrote nothing
    // The first call created the settings file, so there was no earlier content to back up.
    EXPECT_FALSE(fs::exists(claude / "settings.json.noverra-backup"));

    // Two copies stand around another entry, so stopping at the first one found would leave 1 in
    // the count below.
    write_file(settings(), R"({"permissions":{"allow":["mcp__plugin_noverra_mnem__*","Read","mcp__plugin_noverra_mnem__*"]}})");
    EXPECT_EQ(call("set_tools_allowed", {{"allow", false}}).text, "null");
    EXPECT_EQ(entries(), 0u);
    std::string after = read_file(settings());
    EXPECT_EQ(call("set_tools_allowed", {{"allow", false}}).text, "null");
    // Removing an entry that is no longer there must leave the text as it was, byte for byte.
    EXPECT_EQ(read_file(settings()), after);

    // A number is not accepted in place of a boolean, and the error names the argument.
    EXPECT_NE(call_err("set_tools_allowed", {{"allow", 1}}).find("allow"), std::string::npos);
}

TEST_F(PluginCommandsTest, SetToolsAllowedRefusesASettingsFileOfAnotherShape) {
    // An array is valid JSON but has no place for permissions. It is refused and kept, not
    // replaced by a new object.
    write_file(settings(), "[]");
    EXPECT_EQ(call_err("set_tools_allowed", {{"allow", true}}), "settings.json is not a JSON object");
    EXPECT_EQ(read_file(settings()), "[]");
}

// With the real Claude Code: install, then uninstall takes the plugin, its
// marketplace and the permission away again.
TEST_F(PluginCommandsTest, UninstallRemovesPluginMarketplaceAndPermissionFromClaudeCode) {
    // real_claude reports a missing CLI but returns normally, so the test has to end here on the
    // empty path.
    ASSERT_FALSE(real_claude().empty());
    Json s = call_ok("install_integration", {{"allowTools", true}});
    EXPECT_EQ(s["installed"], true);
    EXPECT_EQ(s["tools_allowed"], true);

    s = call_ok("uninstall_integration");
    EXPECT_EQ(s["installed"], false);
    EXPECT_EQ(s["enabled"], false);
    EXPECT_EQ(s["plugin_version"], nullptr);
    EXPECT_EQ(s["tools_allowed"], false);
    EXPECT_EQ(entries(), 0u);

    // The earlier checks rely on the app's own status; from here Claude Code itself is asked what
    // it still knows.
    auto plugins = claude_cli({"plugin", "list", "--json"});
    ASSERT_EQ(plugins.status, 0) << plugins.err;
    EXPECT_EQ(plugins.out.find("noverra@noverra"), std::string::npos) << plugins.out;
    auto markets = claude_cli({"plugin", "marketplace", "list", "--json"});
    ASSERT_EQ(markets.status, 0) << markets.err;
    // The default for a missing name keeps an entry without one from throwing.
    for (const auto& m : nlohmann::json::parse(markets.out)) EXPECT_NE(m.value("name", ""), "noverra");
    // The plugin's files stay for a later install.
    EXPECT_TRUE(fs::exists(data / "integration/plugin/bin/noverra"));
}

}  // namespace
}  // namespace noverra::test
