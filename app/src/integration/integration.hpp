// Claude Code from the desktop app's side: finding and running its `claude`
// command, the plugin that connects Claude Code to the shared memory, and the
// one permission entry in Claude Code's settings that allows the plugin's tools.
//
// Every function here blocks (it runs `claude` or touches files) and keeps no
// state between calls; call them from the blocking pool, a background thread or
// the headless setup, never from the thread that runs the window.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "noverra/error.hpp"
#include "state/version.hpp"  // APP_VERSION, also the plugin's version

namespace noverra::app {

inline constexpr const char* PLUGIN_NAME = "noverra";
inline constexpr const char* MARKETPLACE_NAME = "noverra";
inline constexpr const char* PLUGIN_ID = "noverra@noverra";
// Allows every MCP tool of the plugin's "mnem" server.
inline constexpr const char* TOOL_PERMISSION = "mcp__plugin_noverra_mnem__*";
// What every caller that needs `claude` fails with when there is none.
inline constexpr const char* CLAUDE_NOT_FOUND = "Claude Code was not found on this Mac";

// ---------------------------------------------------------------------------
// Locator and runner

// The home folder as the locator and the settings path see it: HOME when set
// and not empty, else the user database's entry, else "/".
std::filesystem::path claude_home();

// The `claude` executable: the usual install folders first, then the Node
// versions under ~/.nvm, then the user's login shell. None when not found; a
// problem along the way only moves on to the next candidate.
std::optional<std::filesystem::path> find_claude();

// Bounds on one run of `claude`. A child that passes either is killed with its
// process group and the run fails, so a `claude` waiting for a login prompt or
// printing without end never holds up the app.
struct ClaudeRunLimits {
    std::chrono::milliseconds time_limit{std::chrono::minutes(2)};
    size_t max_output = size_t(32) << 20;  // per stream
};

// Runs `claude` with exactly these arguments (no shell), standard input empty,
// its folder and the usual install folders ahead on PATH. Returns its standard
// output when it exits with status 0, else an error that names the arguments
// and carries what it printed.
Result<std::string> run_claude(const std::filesystem::path& claude, const std::vector<std::string>& args,
                               const ClaudeRunLimits& limits = {});

// ---------------------------------------------------------------------------
// Plugin installer and status

struct IntegrationStatus {
    std::optional<std::string> claude_path;
    std::optional<std::string> claude_version;
    bool installed = false;
    bool enabled = false;
    std::optional<std::string> plugin_version;
    std::string app_version = APP_VERSION;
    bool update_available = false;
    bool tools_allowed = false;
    std::string settings_path;
};

// The status as the page and the `plugin-updated` event get it, keys in order.
nlohmann::ordered_json to_json(const IntegrationStatus& s);

// What Claude Code says about the plugin now. Never fails: whatever cannot be
// found or read stays null or false.
IntegrationStatus probe_integration();

// Writes the plugin and its marketplace under `data_dir`'s "integration"
// folder (with a copy of the `noverra` beside the running executable),
// registers both with Claude Code, installs or updates and enables the plugin,
// and with `allow_tools` adds the tool permission. Returns a fresh probe.
// `data_dir` is the folder `noverra::data_dir()` resolves.
Result<IntegrationStatus> install_plugin(const std::filesystem::path& data_dir, bool allow_tools);

// One pass of the plugin refresher: when Claude Code lists the plugin under a
// version other than the app's (or none), reinstalls it without touching the
// tool permission. Returns the status to send as `plugin-updated`, none when
// nothing needed doing, or the reinstall's error (which the thread writes as
// "could not update the Claude Code plugin: " and the error text).
Result<std::optional<IntegrationStatus>> refresh_plugin(const std::filesystem::path& data_dir);

// ---------------------------------------------------------------------------
// Tool permission

// CLAUDE_CONFIG_DIR (even when empty) or "~/.claude", then "settings.json".
std::filesystem::path claude_settings_path();

// Makes sure the permission entry is in `permissions.allow` (true) or that no
// copy of it is left (false). Refuses a file it does not understand, writes only
// when something changes, copies the old file to "settings.json.noverra-backup"
// first, and replaces the file in one rename.
Status set_tools_permission(bool allow);

}  // namespace noverra::app
