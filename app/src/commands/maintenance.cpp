// The window's housekeeping: re-import on demand, the change marker it polls,
// and what it shows about the app itself.
#include "commands/bodies.hpp"
#include "noverra/db.hpp"
#include "noverra/import.hpp"
#include "state/version.hpp"

namespace noverra::app {

Result<Json> cmd_refresh_import(CommandContext& ctx, const Args&) {
    NV_TRY_ASSIGN(ImportSummary s, run_import(*ctx.db));
    return to_json(s);
}

// Every change to ideas, projects, chats, links and shares appends an event,
// whichever process makes it, so the highest event id tells the page to reload.
Result<Json> cmd_change_marker(CommandContext& ctx, const Args&) {
    NV_TRY_ASSIGN(auto marker, ctx.db->query_int("SELECT COALESCE(MAX(id), 0) FROM events"));
    return Json(marker.value_or(0));
}

// The data folder as resolved now, not the open database's: the two differ only
// when the environment changed after start-up.
Result<Json> cmd_app_info(CommandContext&, const Args&) {
    Json j;
    j["data_dir"] = path_text(data_dir());
    j["version"] = APP_VERSION;
    return j;
}

}  // namespace noverra::app
