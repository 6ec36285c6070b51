#include <set>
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
    std::unordered_map<std::string, std::optional<int64_t>> owner;
    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT id, project_id FROM memories"));
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(std::string id, st.get_text(0));
            NV_TRY_ASSIGN(auto project, st.get_opt_int(1));
            owner[std::move(id)] = project;
        }
    }

    // The threshold is compared as text in SQLite's "YYYY-MM-DD HH:MM:SS" form
    // while the stored times carry a "T": every time on the threshold's own day
    // compares greater, so that whole day counts.
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT kind, memory_id, project_id, detail FROM events\n"
                                           "WHERE kind IN ('used', 'searched') AND at >= datetime('now', ?1)"));
    const std::string window = std::to_string(-USE_WINDOW_DAYS) + " days";
    NV_TRY(st.bind(1, window));
    std::set<std::pair<std::optional<int64_t>, std::string>> uses;
    std::vector<std::string> candidates;
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(std::string kind, st.get_text(0));
        NV_TRY_ASSIGN(auto memory_id, st.get_opt_text(1));
        NV_TRY_ASSIGN(auto project_id, st.get_opt_int(2));
        NV_TRY_ASSIGN(auto detail, st.get_opt_text(3));
        candidates.clear();
        if (kind == "used") {
            if (memory_id) candidates.push_back(std::move(*memory_id));
        } else {
            std::string_view d = detail ? std::string_view(*detail) : std::string_view();
            size_t start = 0;
            while (start <= d.size()) {
                size_t end = d.find(',', start);
                if (end == std::string_view::npos) end = d.size();
                if (end > start) candidates.emplace_back(d.substr(start, end - start));
                start = end + 1;
            }
        }
        for (auto& id : candidates) {
            auto it = owner.find(id);
            if (it == owner.end() || !it->second) continue;
            if (project_id && *project_id == *it->second) continue;
            uses.emplace(project_id, std::move(id));
        }
    }
    return static_cast<uint64_t>(uses.size());
}

}  // namespace

Result<Overview> build_overview(Database& db) {
    Overview o;
    NV_TRY_ASSIGN(o.projects, list_projects(db));
    NV_TRY_ASSIGN(o.inbox, count(db, "SELECT COUNT(*) FROM memories WHERE status = 'new'"));
    NV_TRY_ASSIGN(auto suggestions, consolidation_suggestions(db));
    o.suggestions = suggestions.size();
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
