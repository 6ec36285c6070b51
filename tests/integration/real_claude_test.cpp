// The written plugin against the real Claude Code CLI (npm @anthropic-ai/claude-code,
// pinned in tests/claude-cli): it validates, installs, lists and starts the MCP server.
#include "claude_fixture.hpp"
#include "integration/integration.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These tests set the app's own report of an install against what the real CLI prints about it, so
// a wrong belief on either side shows up.
class RealClaudeTest : public ClaudeTest {
protected:
    void SetUp() override {
        ClaudeTest::SetUp();
        // Skipping inside SetUp keeps the test body from running, so a machine without the CLI
        // reports a skip and not a failure.
        if (real_claude().empty()) GTEST_SKIP();
    }
    // Claude Code's own record of the plugin, or null.
    json listed_plugin() {
        auto r = claude_cli({"plugin", "list", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Exceptions are off for this parse: unreadable output becomes a discarded value, which is
        // no array, so the caller gets null and fails on its is_object check.
        auto list = json::parse(r.out, nullptr, false);
        if (list.is_array())
            for (const auto& e : list)
                if (e.value("id", "") == "noverra@noverra") return e;
        return nullptr;
    }
};

TEST_F(RealClaudeTest, TheWrittenMarketplaceAndPluginPassValidation) {
    auto r = app::install_plugin(data, false);
    ASSERT_TRUE(r) << r.error().full_form();
    for (const fs::path& dir : {data / "integration", data / "integration/plugin"}) {
        SCOPED_TRACE(dir);
        auto v = claude_cli({"plugin", "validate", dir.string()});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_NE(v.out.find("Validation passed"), std::string::npos) << v.out;
    }
}

TEST_F(RealClaudeTest, ClaudeCodeListsThePluginEnabledAtTheAppVersionAfterEachInstall) {
    // The second round installs over the result of the first and must report exactly the same
    // state.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first install" : "second install");
        auto r = app::install_plugin(data, false);
        ASSERT_TRUE(r) << r.error().full_form();
        EXPECT_EQ(r->claude_path, (home / ".local/bin/claude").string());
        EXPECT_TRUE(r->claude_version && !r->claude_version->empty());
        EXPECT_TRUE(r->installed);
        EXPECT_TRUE(r->enabled);
        EXPECT_EQ(r->plugin_version, "0.6.10");
        EXPECT_FALSE(r->update_available);
        // False because the install was called with false; the next test passes true and expects
        // the opposite.
        EXPECT_FALSE(r->tools_allowed);

        json entry = listed_plugin();
        ASSERT_TRUE(entry.is_object());
        EXPECT_EQ(entry["enabled"], true);
        EXPECT_EQ(entry["version"], "0.6.10");
    }
}

TEST_F(RealClaudeTest, InATrustedProjectTheMcpServerConnects) {
    auto r = app::install_plugin(data, true);
    ASSERT_TRUE(r) << r.error().full_form();
    EXPECT_TRUE(r->tools_allowed);
    // The quotes are part of the search, so the pattern must stand as a complete JSON string and
    // not as a piece of a longer one.
    EXPECT_NE(read_file(claude / "settings.json").find("\"mcp__plugin_noverra_mnem__*\""), std::string::npos);

    // Claude Code starts a project's MCP servers only in a folder whose trust
    // dialog was accepted; it records that answer per folder in its global config.
    fs::path project = root / "project";
    fs::create_directories(project);
    fs::path config = claude / ".claude.json";
    // An existing config is read and extended, because writing a new object would drop whatever
    // the CLI already stored there. The index chain below creates the levels that are missing.
    json global = fs::exists(config) ? json::parse(read_file(config)) : json::object();
    global["projects"][project.string()]["hasTrustDialogAccepted"] = true;
    write_file(config, global.dump(2));

    auto m = claude_cli({"mcp", "list"}, project);
    EXPECT_EQ(m.status, 0) << m.err;
    size_t at = m.out.find("plugin:noverra:mnem:");
    ASSERT_NE(at, std::string::npos) << m.out;
    // If no newline follows, find gives npos; the length is then still larger than what remains,
    // and substr stops at the end of the text.
    std::string line = m.out.substr(at, m.out.find('\n', at) - at);
    EXPECT_NE(line.find((data / "integration/plugin/bin/noverra").string() + " mcp"), std::string::npos) << m.out;
    EXPECT_NE(line.find("Connected"), std::string::npos) << m.out;
}

// The headless setup with the real Claude Code: the summary's `integration` and
// Claude Code's own plugin list say the same.
TEST_F(RealClaudeTest, SetupInstallsThePluginAndAllowsItsTools) {
    RunOptions o;
    // The app binary is looked up in the folder that holds NOVERRA_BIN, so both have to be built
    // into the same place.
    o.argv = {(fs::path(NOVERRA_BIN).parent_path() / "noverra-app").string(), "--setup"};
    o.env = child_env();
    o.cwd = root;
    o.kill_after_ms = 120000;
    auto r = run_process(o);
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output must be one JSON document and nothing else, since extra text around it makes
    // this parse throw.
    json summary = json::parse(r.out);
    const json& integration = summary["integration"];
    EXPECT_EQ(integration["claude_path"], (home / ".local/bin/claude").string());
    EXPECT_EQ(integration["installed"], true);
    EXPECT_EQ(integration["enabled"], true);
    EXPECT_EQ(integration["plugin_version"], "0.6.10");
    EXPECT_EQ(integration["update_available"], false);
    EXPECT_EQ(integration["tools_allowed"], true);

    json entry = listed_plugin();
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["enabled"], true);
    EXPECT_EQ(entry["version"], "0.6.10");
    // The CLI must read the plugin from the app's data folder, not from a copy elsewhere.
    EXPECT_EQ(entry["readFromFolder"], (data / "integration/plugin").string());
    EXPECT_NE(read_file(claude / "settings.json").find("\"mcp__plugin_noverra_mnem__*\""), std::string::npos);
}

}  // namespace
}  // namespace noverra::test
