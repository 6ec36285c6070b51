#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "noverra/dashboard.hpp"

namespace noverra {

namespace {

constexpr int USE_WINDOW_DAYS = 7;

Result<int64_t> count(Database& db, std::string_view sql) {
    NV_TRY_ASSIGN(auto v, db.query_int(sql));
    return v.value_or(0);
}

// Distinct (using project, idea) pairs of the last week where an idea was used
// or returned by a search outside the project it belongs to.
Result<uint64_t> cross_project_uses(Database& db) {
    // The threshold is compared as text in SQLite's "YYYY-MM-DD HH:MM:SS" form
    // while the stored times carry a "T": every time on the threshold's own day
    // compares greater, so that whole day counts.
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT kind, memory_id, project_id, detail FROM events\n"
                                           "WHERE kind IN ('used', 'searched') AND at >= datetime('now', ?1)"));
    const std::string window = std::to_string(-USE_WINDOW_DAYS) + " days";
    NV_TRY(st.bind(1, window));
    std::set<std::pair<std::optional<int64_t>, std::string>> named;
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(std::string kind, st.get_text(0));
        NV_TRY_ASSIGN(auto memory_id, st.get_opt_text(1));
        NV_TRY_ASSIGN(auto project_id, st.get_opt_int(2));
        NV_TRY_ASSIGN(auto detail, st.get_opt_text(3));
        if (kind == "used") {
            if (memory_id) named.emplace(project_id, std::move(*memory_id));
            continue;
        }
        std::string_view d = detail ? std::string_view(*detail) : std::string_view();
        size_t start = 0;
        while (start <= d.size()) {
            size_t end = d.find(',', start);
            if (end == std::string_view::npos) end = d.size();
            if (end > start) named.emplace(project_id, d.substr(start, end - start));
            start = end + 1;
        }
    }
    if (named.empty()) return uint64_t{0};

    // The owning project of only the ideas the week's events name, each looked up
    // once: a week holds far fewer of them than the store holds ideas.
    NV_TRY_ASSIGN(Statement owner_of, db.prepare("SELECT project_id FROM memories WHERE id = ?1"));
    std::unordered_map<std::string_view, std::optional<int64_t>> owner;  // none: no such idea, or no project
    uint64_t uses = 0;
    for (const auto& [project_id, id] : named) {
        auto it = owner.find(id);
        if (it == owner.end()) {
            owner_of.reset();
            NV_TRY(owner_of.bind(1, id));
            NV_TRY_ASSIGN(bool row, owner_of.step());
            std::optional<int64_t> project;
            if (row) {
                NV_TRY_ASSIGN(project, owner_of.get_opt_int(0));
            }
            it = owner.emplace(id, project).first;
        }
        if (!it->second) continue;
        if (project_id && *project_id == *it->second) continue;
        ++uses;
    }
    owner_of.reset();
    return uses;
}

}  // namespace

Result<Overview> build_overview(Database& db) {
    Overview o;
    NV_TRY_ASSIGN(o.projects, list_projects(db));
    NV_TRY_ASSIGN(o.inbox, count(db, "SELECT COUNT(*) FROM memories WHERE status = 'new'"));
    NV_TRY_ASSIGN(o.suggestions, consolidation_suggestion_count(db));
    NV_TRY_ASSIGN(o.memories, count(db, "SELECT COUNT(*) FROM memories WHERE status != 'archived'"));
    NV_TRY_ASSIGN(o.global,
                  count(db, "SELECT COUNT(*) FROM memories WHERE status NOT IN ('archived', 'new') AND scope = 'global'"));
    NV_TRY_ASSIGN(o.sessions_7d,
                  count(db, "SELECT COUNT(*) FROM sessions s WHERE s.started_at >= datetime('now', '-7 days') AND "
                            "s.hidden_at IS NULL\n"
                            "AND NOT EXISTS (SELECT 1 FROM projects p WHERE p.id = s.project_id AND p.hidden_at IS NOT "
                            "NULL)"));
    NV_TRY_ASSIGN(o.cross_project_uses_7d, cross_project_uses(db));
    return o;
}

}  // namespace noverra
