// The plugin commands: the window's view of Claude Code's plugin and tool
// permission. Each answers a status probed after its change, never one pieced
// together from what it did.
#include "commands/bodies.hpp"
#include "integration/integration.hpp"
#include "noverra/db.hpp"

namespace noverra::app {

Result<Json> cmd_integration_status(CommandContext&, const Args&) { return to_json(probe_integration()); }

Result<Json> cmd_install_integration(CommandContext&, const Args& args) {
    NV_TRY_ASSIGN(bool allow_tools, arg_bool(args, "allowTools"));
    NV_TRY_ASSIGN(IntegrationStatus status, install_plugin(noverra::data_dir(), allow_tools));
    return to_json(status);
}

// The plugin files under the data folder stay: a later install overwrites them.
Result<Json> cmd_uninstall_integration(CommandContext&, const Args&) {
    auto claude = find_claude();
    if (!claude) return Error(CLAUDE_NOT_FOUND);
    // When Claude Code refuses the uninstall, the marketplace and the permission stay.
    NV_TRY(run_claude(*claude, {"plugin", "uninstall", PLUGIN_ID}));
    (void)run_claude(*claude, {"plugin", "marketplace", "remove", MARKETPLACE_NAME});
    NV_TRY(set_tools_permission(false));
    return to_json(probe_integration());
}

Result<Json> cmd_set_tools_allowed(CommandContext&, const Args& args) {
    NV_TRY_ASSIGN(bool allow, arg_bool(args, "allow"));
    NV_TRY(set_tools_permission(allow));
    return Json(nullptr);
}

}  // namespace noverra::app
