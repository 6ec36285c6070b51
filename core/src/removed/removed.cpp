#include "noverra/removed.hpp"

#include <optional>
#include <string>

#include "noverra/db.hpp"

namespace noverra {

namespace {

// Undoes everything since "SAVEPOINT removed". When the savepoint opened the
// transaction itself, the transaction must not outlive the call: a failed RELEASE
// (which is the commit then) leaves it open, and the connection would go on
// inside a transaction whose later writes are never saved.
void abandon_savepoint(Database& db, bool opened_transaction) {
    (void)db.exec("ROLLBACK TO removed; RELEASE removed");
    if (opened_transaction && db.in_transaction()) (void)db.exec("ROLLBACK");
}

// Runs `body` inside the savepoint "removed": all of it is stored, or none of it.
template <class Body>
Status in_removed_savepoint(Database& db, Body&& body) {
    bool opened_transaction = !db.in_transaction();
    NV_TRY(db.exec("SAVEPOINT removed"));
    if (Status st = body(); !st) {
        abandon_savepoint(db, opened_transaction);
        return st;
    }
    if (Status st = db.exec("RELEASE removed"); !st) {
        abandon_savepoint(db, opened_transaction);
        return st;
    }
    return {};
}

// The event of one operation, written only when a mark or an idea changed; its
// detail counts the ideas.
Status log_if_changed(Database& db, int64_t marks, int64_t ideas, std::string_view kind, EventFields fields) {
    if (marks == 0 && ideas == 0) return {};
    fields.detail = "ideas=" + std::to_string(ideas);
    return log_event(db, kind, fields);
}

#define NV_HIDE_IDEAS_CONDITION "status != 'archived' AND scope != 'global'"

// The chat's project (possibly none), or "chat {} not found".
Result<std::optional<int64_t>> chat_project(Database& db, std::string_view chat_id) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT project_id FROM sessions WHERE id = ?1"));
    NV_TRY(st.bind(1, chat_id));
    NV_TRY_ASSIGN(bool row, st.step());
    if (!row) return Error("chat " + std::string(chat_id) + " not found");
    return st.get_opt_int(0);
}

}  // namespace

Status hide_chat(Database& db, std::string_view chat_id) {
    NV_TRY_ASSIGN(std::optional<int64_t> project, chat_project(db, chat_id));
    return in_removed_savepoint(db, [&]() -> Status {
        NV_TRY(db.execute("UPDATE sessions SET hidden_at = ?2, ideas_asked_at = NULL WHERE id = ?1 AND hidden_at IS NULL",
                          chat_id, now_timestamp()));
        int64_t marks = db.changes();
        NV_TRY(db.execute("UPDATE memories SET hidden_status = status, status = 'archived' WHERE origin_session = ?1 AND "
                          NV_HIDE_IDEAS_CONDITION,
                          chat_id));
        return log_if_changed(db, marks, db.changes(), "chat_removed",
                              EventFields{.project_id = project, .session_id = std::string(chat_id)});
    });
}

Status unhide_chat(Database& db, std::string_view chat_id) {
    NV_TRY_ASSIGN(std::optional<int64_t> project, chat_project(db, chat_id));
    return in_removed_savepoint(db, [&]() -> Status {
        NV_TRY(db.execute("UPDATE sessions SET hidden_at = NULL WHERE id = ?1 AND hidden_at IS NOT NULL", chat_id));
        int64_t marks = db.changes();
        // Ideas whose own project is still removed stay archived.
        NV_TRY(db.execute(
            "UPDATE memories SET status = hidden_status, hidden_status = NULL\n"
            "WHERE origin_session = ?1 AND hidden_status IS NOT NULL\n"
            "AND NOT EXISTS (SELECT 1 FROM projects p WHERE p.id = memories.project_id AND p.hidden_at IS NOT NULL)",
            chat_id));
        return log_if_changed(db, marks, db.changes(), "chat_restored",
                              EventFields{.project_id = project, .session_id = std::string(chat_id)});
    });
}

Status hide_project(Database& db, int64_t project_id) {
    NV_TRY(get_project(db, project_id));
    return in_removed_savepoint(db, [&]() -> Status {
        NV_TRY(db.execute("UPDATE projects SET hidden_at = ?2 WHERE id = ?1 AND hidden_at IS NULL", project_id,
                          now_timestamp()));
        int64_t marks = db.changes();
        // The project's chats keep their own marks: lists leave them out through the project.
        NV_TRY(db.execute("UPDATE memories SET hidden_status = status, status = 'archived' WHERE project_id = ?1 AND "
                          NV_HIDE_IDEAS_CONDITION,
                          project_id));
        return log_if_changed(db, marks, db.changes(), "project_removed", EventFields{.project_id = project_id});
    });
}

Status unhide_project(Database& db, int64_t project_id) {
    NV_TRY(get_project(db, project_id));
    return in_removed_savepoint(db, [&]() -> Status {
        NV_TRY(db.execute("UPDATE projects SET hidden_at = NULL WHERE id = ?1 AND hidden_at IS NOT NULL", project_id));
        int64_t marks = db.changes();
        // Ideas whose chat is still removed stay archived.
        NV_TRY(db.execute("UPDATE memories SET status = hidden_status, hidden_status = NULL\n"
                          "WHERE project_id = ?1 AND hidden_status IS NOT NULL\n"
                          "AND (origin_session IS NULL\n"
                          "OR origin_session NOT IN (SELECT id FROM sessions WHERE hidden_at IS NOT NULL))",
                          project_id));
        return log_if_changed(db, marks, db.changes(), "project_restored", EventFields{.project_id = project_id});
    });
}

Result<bool> is_chat_removed(Database& db, std::string_view chat_id) {
    NV_TRY_ASSIGN(auto v, db.query_int("SELECT hidden_at IS NOT NULL FROM sessions WHERE id = ?1", chat_id));
    return v.value_or(0) != 0;
}

Result<bool> is_project_hidden(Database& db, int64_t project_id) {
    NV_TRY_ASSIGN(auto v, db.query_int("SELECT hidden_at IS NOT NULL FROM projects WHERE id = ?1", project_id));
    return v.value_or(0) != 0;
}

}  // namespace noverra
