// Placeholder bodies: each answers that its command is not available yet.
#include "commands/bodies.hpp"

namespace noverra::app {

Result<Json> cmd_update_status(CommandContext&, const Args&) { return Error("update_status: not available yet"); }
Result<Json> cmd_check_updates(CommandContext&, const Args&) { return Error("check_updates: not available yet"); }
Result<Json> cmd_install_update(CommandContext&, const Args&) { return Error("install_update: not available yet"); }

}  // namespace noverra::app
