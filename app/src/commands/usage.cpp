// Token usage for the usage screen. Both bodies run on the blocking pool with a
// connection of their own, so a long transcript scan never holds up the shared one.
#include <cstdint>
#include <mutex>
#include <optional>

#include "commands/bodies.hpp"
#include "noverra/db.hpp"
#include "noverra/import.hpp"
#include "noverra/usage.hpp"
#include "state/threads.hpp"

namespace noverra::app {

namespace {

// The report read inside one read transaction: a scan committing file after file
// meanwhile cannot make its days, chats and totals disagree.
Result<Json> report(Database& db, std::optional<uint32_t> days) {
    NV_TRY_ASSIGN(auto r, in_read_snapshot(db, [&] { return build_usage_report(db, days); }));
    return to_json(r);
}

}  // namespace

Result<Json> cmd_usage_report(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::optional<uint32_t> days, arg_opt_u32(args, "days"));
    NV_TRY_ASSIGN(Database db, open_database(ctx.app.data_dir.path));
    return report(db, days);
}

Result<Json> cmd_usage_refresh(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::optional<uint32_t> days, arg_opt_u32(args, "days"));
    NV_TRY_ASSIGN(Database db, open_database(ctx.app.data_dir.path));
    // Shared with the usage watcher: two scans of the same transcripts never overlap.
    std::lock_guard hold(usage_lock());
    NV_TRY(scan_usage(db, claude_projects_dir()));
    return report(db, days);
}

}  // namespace noverra::app
