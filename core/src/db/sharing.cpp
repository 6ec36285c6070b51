/*
 * Shares ideas into other projects and lists the ideas that came out of one chat. share_memories
 * opens a transaction, has add_shares check and write every pair, and commits; the first refusal
 * or error undoes the whole call. The result holds just the pairs that were new, so sharing the
 * same idea again succeeds with an empty list.
 */
#include "noverra/db.hpp"

namespace noverra {

namespace {

// The refusal for sharing an idea in this state, or none when it may be shared.
std::optional<std::string> share_refusal(const std::string& status, const std::string& scope, bool project_private) {
    // The first match gives the reason: a new idea with global scope is told to be accepted first.
    if (status == "archived") return "a discarded idea cannot be shared";
    if (status == "new") return "accept the idea before sharing it";
    if (scope == "global") return "this idea is global: it already reaches every project";
    if (project_private) return "an idea of a private project cannot be shared: make the project shared first";
    return std::nullopt;
}

// Every write of one share_memories call; runs inside its transaction.
Result<std::vector<MemoryShare>> add_shares(Database& db, const std::vector<std::string>& memory_ids,
                                            const std::vector<int64_t>& project_ids) {
    // All targets are checked before the first insert, so an unknown id is reported by number and
    // not as a foreign key failure.
    for (int64_t target : project_ids) {
        NV_TRY_ASSIGN(auto found, db.query_int("SELECT 1 FROM projects WHERE id = ?1", target));
        if (!found) return Error("project " + std::to_string(target) + " not found");
    }
    NV_TRY_ASSIGN(Statement state, db.prepare("SELECT m.project_id, m.status, m.scope, COALESCE(p.private, 0)\n"
                                              "FROM memories m LEFT JOIN projects p ON p.id = m.project_id"
                                              " WHERE m.id = ?1"));
    NV_TRY_ASSIGN(Statement insert, db.prepare("INSERT OR IGNORE INTO memory_shares (memory_id, project_id, created_at)"
                                               " VALUES (?1, ?2, ?3)"));
    std::vector<MemoryShare> added;
    for (const auto& id : memory_ids) {
        state.reset();
        NV_TRY(state.bind(1, id));
        NV_TRY_ASSIGN(bool row, state.step());
        if (!row) return Error("memory " + id + " not found");
        NV_TRY_ASSIGN(std::optional<int64_t> own_project, state.get_opt_int(0));
        NV_TRY_ASSIGN(std::string status, state.get_text(1));
        NV_TRY_ASSIGN(std::string scope, state.get_text(2));
        NV_TRY_ASSIGN(bool is_private, state.get_bool(3));
        // The values are already copied out, and the reset ends the read before the inserts start.
        state.reset();
        if (auto refusal = share_refusal(status, scope, is_private)) return Error(*refusal);
        for (int64_t target : project_ids) {
            // An idea without a project has an empty own_project, which equals no target.
            if (own_project == target) continue;
            NV_TRY(insert.bind_all(id, target, now_timestamp()));
            NV_TRY(insert.run());
            // 0 means the share was there already: it gets no event and no place in the result.
            // The count is read before log_event, as a later write would replace it.
            if (db.changes() != 1) continue;
            NV_TRY(log_event(db, "shared", EventFields{.memory_id = id, .project_id = target}));
            added.push_back(MemoryShare{id, target});
        }
    }
    return added;
}

}  // namespace

Result<std::vector<MemoryShare>> share_memories(Database& db, const std::vector<std::string>& memory_ids,
                                                const std::vector<int64_t>& project_ids) {
    NV_TRY(db.exec("BEGIN DEFERRED"));
    // The result is held rather than passed on by NV_TRY, because an early return here would leave
    // the transaction open.
    auto added = add_shares(db, memory_ids, project_ids);
    if (!added) {
        (void)db.exec("ROLLBACK");
        return std::move(added).error();
    }
    NV_TRY(commit_or_rollback(db));
    return added;
}

// Pinned ideas come first, since the comparison gives 1 for them and is sorted downwards; within
// each group the oldest leads.
Result<std::vector<Memory>> chat_memories(Database& db, std::string_view chat_id) {
    return query_memories(db,
                          "SELECT " NOVERRA_MEMORY_COLUMNS NOVERRA_MEMORY_FROM "\n"
                          "WHERE m.origin_session = ?1 AND m.status != 'archived'\n"
                          "ORDER BY m.status = 'pinned' DESC, m.created_at",
                          chat_id);
}

}  // namespace noverra
