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

// Every row of the statement, read by `read_row` and written by `to_json`.
template <class Reader>
Result<Json> collect(Database& db, std::string_view sql, Reader read_row) {
    NV_TRY_ASSIGN(Statement st, db.prepare(sql));
    Json out = Json::array();
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(auto record, read_row(st));
        out.push_back(to_json(record));
    }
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
    // A project's ideas leave out those whose own chat is removed too: restoring
    // the project leaves them hidden.
    NV_TRY_ASSIGN(out["projects"],
                  collect(db,
                          "SELECT p.id, p.name, p.root, p.hidden_at, "
                          "(SELECT COUNT(*) FROM sessions s WHERE s.project_id = p.id AND s.hidden_at IS NULL), "
                          "(SELECT COUNT(*) FROM memories m WHERE m.project_id = p.id AND m.hidden_status IS NOT NULL "
                          "AND NOT EXISTS (SELECT 1 FROM sessions x WHERE x.id = m.origin_session "
                          "AND x.hidden_at IS NOT NULL)) "
                          "FROM projects p WHERE p.hidden_at IS NOT NULL ORDER BY p.hidden_at DESC",
                          removed_project_row));
    // A chat of a removed project is listed under its project; one without a project is listed.
    NV_TRY_ASSIGN(out["chats"],
                  collect(db,
                          "SELECT s.id, s.title, s.first_prompt, s.project_id, p.name, s.hidden_at, "
                          "(SELECT COUNT(*) FROM memories m WHERE m.origin_session = s.id AND m.hidden_status IS NOT NULL) "
                          "FROM sessions s LEFT JOIN projects p ON p.id = s.project_id "
                          "WHERE s.hidden_at IS NOT NULL AND p.hidden_at IS NULL ORDER BY s.hidden_at DESC",
                          removed_chat_row));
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
