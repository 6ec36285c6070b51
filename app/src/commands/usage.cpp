// Token usage for the usage screen. Both bodies run on the blocking pool with a
// connection of their own, so a long transcript scan never holds up the shared one.
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include "commands/bodies.hpp"
#include "noverra/db.hpp"
#include "noverra/import.hpp"
#include "noverra/usage.hpp"
#include "state/usage_lock.hpp"

namespace noverra::app {

namespace {

// `days`: a whole number of days from 0 to 2^32 - 1, or none for all the time.
Result<std::optional<uint32_t>> arg_days(const Args& args) {
    NV_TRY_ASSIGN(std::optional<int64_t> days, arg_opt_i64(args, "days"));
    if (!days) return std::optional<uint32_t>{};
    if (*days < 0 || *days > std::numeric_limits<uint32_t>::max())
        return arg_error(args, "days", "expected a whole number from 0 to 4294967295");
    return std::optional<uint32_t>{static_cast<uint32_t>(*days)};
}

// The report read inside one read transaction: a scan committing file after file
// meanwhile cannot make its days, chats and totals disagree.
Result<Json> report(Database& db, std::optional<uint32_t> days) {
    NV_TRY(db.exec("BEGIN"));
    auto r = build_usage_report(db, days);
    (void)db.exec(r ? "COMMIT" : "ROLLBACK");
    if (!r) return std::move(r).error();
    return to_json(*r);
}

}  // namespace

Result<Json> cmd_usage_report(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::optional<uint32_t> days, arg_days(args));
    NV_TRY_ASSIGN(Database db, open_database(ctx.app.data_dir.path));
    return report(db, days);
}

Result<Json> cmd_usage_refresh(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::optional<uint32_t> days, arg_days(args));
    NV_TRY_ASSIGN(Database db, open_database(ctx.app.data_dir.path));
    // Shared with the usage watcher: two scans of the same transcripts never overlap.
    std::lock_guard hold(usage_lock());
    NV_TRY(scan_usage(db, claude_projects_dir()));
    return report(db, days);
}

}  // namespace noverra::app
