// Placeholder bodies: each answers that its command is not available yet.
#include "commands/bodies.hpp"

namespace noverra::app {

Result<Json> cmd_cloud_status(CommandContext&, const Args&) { return Error("cloud_status: not available yet"); }
Result<Json> cmd_cloud_sign_in(CommandContext&, const Args&) { return Error("cloud_sign_in: not available yet"); }
Result<Json> cmd_cloud_sign_in_poll(CommandContext&, const Args&) { return Error("cloud_sign_in_poll: not available yet"); }
Result<Json> cmd_cloud_sign_out(CommandContext&, const Args&) { return Error("cloud_sign_out: not available yet"); }
Result<Json> cmd_cloud_enable(CommandContext&, const Args&) { return Error("cloud_enable: not available yet"); }
Result<Json> cmd_cloud_disable(CommandContext&, const Args&) { return Error("cloud_disable: not available yet"); }
Result<Json> cmd_cloud_sync_now(CommandContext&, const Args&) { return Error("cloud_sync_now: not available yet"); }
Result<Json> cmd_cloud_recovery_code(CommandContext&, const Args&) { return Error("cloud_recovery_code: not available yet"); }
Result<Json> cmd_cloud_reset(CommandContext&, const Args&) { return Error("cloud_reset: not available yet"); }
Result<Json> cmd_cloud_delete_account(CommandContext&, const Args&) { return Error("cloud_delete_account: not available yet"); }

}  // namespace noverra::app
