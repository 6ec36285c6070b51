// The cloud section's commands. Each body runs on the blocking pool with a
// connection of its own on the data folder, never the shared one: a sync or a
// slow service then holds up nothing else of the app. A cloud failure reaches
// the page as its bare code ("offline", "key_needed", ...), which the page words.
#include "commands/bodies.hpp"
#include "noverra/cloud_account.hpp"
#include "noverra/db.hpp"

namespace noverra::app {

namespace {

Result<Database> own_connection(CommandContext& ctx) { return open_database(ctx.app.data_dir.path); }

// Starts the account's sync over: the service forgets every item and the key id,
// this machine forgets its progress and key, and sync is turned on again with a
// new key. A failure of the service changes nothing here.
Result<CloudStatus> reset_sync(Database& db) {
    NV_TRY_ASSIGN(CloudClient client, authorized_client(db));
    NV_TRY(cloud_call(client, "POST", "/v1/sync/reset"));
    NV_TRY(clear_sync_state(db));
    NV_TRY(secret_delete(db, SECRET_KEY));
    return enable_sync(db, std::nullopt);
}

}  // namespace

Result<Json> cmd_cloud_status(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(bool refresh, arg_bool(args, "refresh"));
    NV_TRY_ASSIGN(Database db, own_connection(ctx));
    NV_TRY_ASSIGN(CloudStatus status, build_cloud_status(db, refresh));
    return cloud_status_json(status);
}

Result<Json> cmd_cloud_sign_in(CommandContext& ctx, const Args&) {
    NV_TRY_ASSIGN(SignInPrompt prompt, sign_in_start(ctx.app.data_dir.path));
    return sign_in_prompt_json(prompt);
}

Result<Json> cmd_cloud_sign_in_poll(CommandContext& ctx, const Args&) {
    NV_TRY_ASSIGN(bool signed_in, sign_in_poll(ctx.app.data_dir.path));
    return Json(signed_in);
}

Result<Json> cmd_cloud_sign_out(CommandContext& ctx, const Args&) {
    NV_TRY_ASSIGN(Database db, own_connection(ctx));
    NV_TRY(cloud_sign_out_remote(db));
    return Json();
}

Result<Json> cmd_cloud_enable(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::optional<std::string> code, arg_opt_text(args, "code"));
    NV_TRY_ASSIGN(Database db, own_connection(ctx));
    NV_TRY_ASSIGN(CloudStatus status, enable_sync(db, code));
    return cloud_status_json(status);
}

Result<Json> cmd_cloud_disable(CommandContext& ctx, const Args&) {
    NV_TRY_ASSIGN(Database db, own_connection(ctx));
    NV_TRY(disable_sync(db));
    return Json();
}

Result<Json> cmd_cloud_sync_now(CommandContext& ctx, const Args&) {
    NV_TRY_ASSIGN(Database db, own_connection(ctx));
    NV_TRY_ASSIGN(Report report, sync_now(db));
    return sync_report_json(report);
}

Result<Json> cmd_cloud_recovery_code(CommandContext& ctx, const Args&) {
    NV_TRY_ASSIGN(Database db, own_connection(ctx));
    NV_TRY_ASSIGN(std::string code, recovery_code(db));
    return Json(code);
}

Result<Json> cmd_cloud_reset(CommandContext& ctx, const Args&) {
    NV_TRY_ASSIGN(Database db, own_connection(ctx));
    NV_TRY_ASSIGN(CloudStatus status, reset_sync(db));
    return cloud_status_json(status);
}

Result<Json> cmd_cloud_delete_account(CommandContext& ctx, const Args&) {
    NV_TRY_ASSIGN(Database db, own_connection(ctx));
    NV_TRY(delete_account(db));
    return Json();
}

}  // namespace noverra::app
