// Removing chats and projects from the app and bringing them back, what a removal
// would take along, and the list of everything removed or discarded.
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/bodies.hpp"
#include "commands/maintenance_records.hpp"
#include "commands/records.hpp"
#include "noverra/db.hpp"
#include "noverra/removed.hpp"

namespace noverra::app {

namespace {

constexpr int64_t REMOVED_IDEAS_SHOWN = 200;

// A discarded idea can be deleted for good unless it was imported from a Claude
// Code memory file that still exists (followed through links): the next import
// would only bring it back. A status that cannot be read counts as gone.
bool deletable(const Memory& m) {
    if (m.author != "import" || !m.source_path) return true;
    std::error_code ec;
    auto st = std::filesystem::status(*m.source_path, ec);
    return ec || st.type() != std::filesystem::file_type::regular;
}

Result<Json> preview(Database& db, std::string_view column, const CountValue& value, int64_t chats) {
    Json j;
    j["chats"] = chats;
    NV_TRY_ASSIGN(j["ideas"], count_memories_by(db, column, value, REMOVAL_ACCEPTED));
    NV_TRY_ASSIGN(j["proposed"], count_memories_by(db, column, value, REMOVAL_PROPOSED));
    NV_TRY_ASSIGN(j["global"], count_memories_by(db, column, value, REMOVAL_GLOBAL));
    return j;
}

// The records as the page gets them, or the error that kept them from being read.
template <class Record>
Result<Json> json_list(Result<std::vector<Record>> records) {
    NV_TRY_ASSIGN(std::vector<Record> list, std::move(records));
    Json out = Json::array();
    for (const Record& r : list) out.push_back(to_json(r));
    return out;
}

#define NV_DISCARDED "m.status = 'archived' AND m.hidden_status IS NULL"

}  // namespace

Result<Json> cmd_remove_chat(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::string id, arg_text(args, "id"));
    NV_TRY(hide_chat(*ctx.db, id));
    return Json(nullptr);
}

Result<Json> cmd_restore_chat(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::string id, arg_text(args, "id"));
    NV_TRY(unhide_chat(*ctx.db, id));
    return Json(nullptr);
}

Result<Json> cmd_remove_project(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(int64_t id, arg_i64(args, "id"));
    NV_TRY(hide_project(*ctx.db, id));
    return Json(nullptr);
}

Result<Json> cmd_restore_project(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(int64_t id, arg_i64(args, "id"));
    NV_TRY(unhide_project(*ctx.db, id));
    return Json(nullptr);
}

Result<Json> cmd_preview_remove_chat(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::string id, arg_text(args, "id"));
    return preview(*ctx.db, "origin_session", id, 1);
}

Result<Json> cmd_preview_remove_project(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(int64_t id, arg_i64(args, "id"));
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(auto chats, db.query_int("SELECT COUNT(*) FROM sessions WHERE project_id = ?1 AND hidden_at IS NULL", id));
    return preview(db, "project_id", id, chats.value_or(0));
}

Result<Json> cmd_removed(CommandContext& ctx, const Args&) {
    Database& db = *ctx.db;
    Json out;
    NV_TRY_ASSIGN(out["projects"], json_list(removed_projects(db)));
    NV_TRY_ASSIGN(out["chats"], json_list(removed_chats(db)));
    // Discarded ideas, as opposed to those archived with their chat or project.
    NV_TRY_ASSIGN(auto ideas, query_memories(db, "SELECT " NOVERRA_MEMORY_COLUMNS NOVERRA_MEMORY_FROM
                                                 " WHERE " NV_DISCARDED " ORDER BY m.updated_at DESC LIMIT ?1",
                                             REMOVED_IDEAS_SHOWN));
    Json list = Json::array();
    for (const Memory& m : ideas) {
        Json j = idea_record(m);
        j["deletable"] = deletable(m);
        list.push_back(std::move(j));
    }
    out["ideas"] = std::move(list);
    NV_TRY_ASSIGN(auto total, db.query_int("SELECT COUNT(*) FROM memories m WHERE " NV_DISCARDED));
    out["ideas_total"] = total.value_or(0);
    return out;
}

}  // namespace noverra::app
