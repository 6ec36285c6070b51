// Placeholder bodies: each answers that its command is not available yet.
#include "commands/bodies.hpp"

namespace noverra::app {

Result<Json> cmd_integration_status(CommandContext&, const Args&) { return Error("integration_status: not available yet"); }
Result<Json> cmd_install_integration(CommandContext&, const Args&) { return Error("install_integration: not available yet"); }
Result<Json> cmd_uninstall_integration(CommandContext&, const Args&) { return Error("uninstall_integration: not available yet"); }
Result<Json> cmd_set_tools_allowed(CommandContext&, const Args&) { return Error("set_tools_allowed: not available yet"); }

}  // namespace noverra::app
