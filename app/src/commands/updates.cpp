// The update screen's commands: the update state, a check at once, and installing
// the ready update with a restart into the new app.
#include "commands/bodies.hpp"
#include "updates/updates.hpp"

namespace noverra::app {

Result<Json> cmd_update_status(CommandContext& ctx, const Args&) { return to_json(read_update_status(ctx.app)); }

Result<Json> cmd_check_updates(CommandContext& ctx, const Args&) {
    NV_TRY_ASSIGN(UpdateStatus status, check_and_download(ctx.app));
    return to_json(status);
}

Result<Json> cmd_install_update(CommandContext& ctx, const Args&) {
    NV_TRY(install_ready_update(ctx.app));
    // The page never hears back: this process ends once the new app has started.
    relaunch(ctx.app);
}

}  // namespace noverra::app
