#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "noverra/briefing.hpp"
#include "noverra/platform.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace {

// An optional "+" and then only the digits 0 to 9, fitting 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The section query with its select list; ?1 is the current project, ?2 the condition's value.
Result<Statement> prepare_section(Database& db, std::string_view select_list, std::string_view condition,
                                  int64_t project_id, const BriefingValue& value) {
    std::string sql = "SELECT ";
    sql += select_list;
    sql +=
        " FROM memories m LEFT JOIN projects p ON p.id = m.project_id\n"
        "WHERE m.status NOT IN ('archived', 'new') AND (COALESCE(p.private, 0) = 0 OR m.project_id = ?1) AND ";
    sql += condition;
    sql += "\nORDER BY m.status = 'pinned' DESC, m.use_count DESC, m.updated_at DESC";
    NV_TRY_ASSIGN(Statement st, db.prepare(sql));
    NV_TRY(st.bind(1, project_id));
    if (const auto* i = std::get_if<int64_t>(&value)) NV_TRY(st.bind(2, *i));
    if (const auto* s = std::get_if<std::string>(&value)) NV_TRY(st.bind(2, *s));
    return st;
}

}  // namespace

uint64_t briefing_budget(Database& db) {
    std::string candidate;
    auto env = env_var("NOVERRA_BRIEFING_CHARS");
    if (env && is_valid_utf8(*env)) {
        // Once the variable is there, the setting is not consulted even when it holds no number.
        candidate = std::move(*env);
    } else {
        auto setting = get_setting(db, "briefing_chars");
        if (!setting || !*setting) return BRIEFING_BUDGET_DEFAULT;
        candidate = std::move(**setting);
    }
    auto n = parse_unsigned(candidate);
    if (!n) return BRIEFING_BUDGET_DEFAULT;
    return std::clamp(*n, BRIEFING_BUDGET_MIN, BRIEFING_BUDGET_MAX);
}

Result<std::vector<Memory>> briefing_memories(Database& db, std::string_view condition, int64_t project_id,
                                              const BriefingValue& value) {
    NV_TRY_ASSIGN(Statement st, prepare_section(db, MEMORY_COLUMNS, condition, project_id, value));
    return collect_memories(st);
}

Result<std::vector<BriefingIdea>> briefing_ideas(Database& db, std::string_view condition, int64_t project_id,
                                                 const BriefingValue& value) {
    // substr counts characters in text, so 141 tells whether the body has more than 140.
    NV_TRY_ASSIGN(Statement st,
                  prepare_section(db,
                                  "m.id, m.name, m.type, m.description, "
                                  "CASE WHEN m.description = '' THEN substr(m.body, 1, 141) ELSE '' END",
                                  condition, project_id, value));
    std::vector<BriefingIdea> out;
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        BriefingIdea idea;
        NV_TRY_ASSIGN(idea.id, st.get_text(0));
        NV_TRY_ASSIGN(idea.name, st.get_text(1));
        NV_TRY_ASSIGN(idea.type, st.get_text(2));
        NV_TRY_ASSIGN(idea.description, st.get_text(3));
        NV_TRY_ASSIGN(idea.body_start, st.get_text(4));
        out.push_back(std::move(idea));
    }
    return out;
}

namespace {

using NameCounts = std::vector<std::pair<std::string, int64_t>>;

// Other public, visible projects with their accepted ideas, as one statement.
Result<NameCounts> other_projects_by_statement(Database& db, int64_t project_id) {
    NV_TRY_ASSIGN(Statement st,
                  db.prepare("SELECT p.name, COUNT(m.id) FROM projects p JOIN memories m ON m.project_id = p.id\n"
                             "WHERE p.id != ?1 AND p.private = 0 AND p.hidden_at IS NULL AND m.status NOT IN "
                             "('archived', 'new')\n"
                             "GROUP BY p.id ORDER BY MAX(m.updated_at) DESC"));
    NV_TRY(st.bind(1, project_id));
    NameCounts out;
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(std::string name, st.get_text(0));
        NV_TRY_ASSIGN(int64_t count, st.get_int(1));
        out.emplace_back(std::move(name), count);
    }
    return out;
}

// The column's text, when it holds text.
std::optional<std::string_view> text_of(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

}  // namespace

// The same list as the statement above, which has to read every idea row for its
// status and time: no index holds them, so the statement looks each row up
// through the project index, one tree descent per idea, on every session start.
// Here the rows are read once in table order and grouped in memory; the groups
// come in project id order and are ordered as the statement's sorter orders
// them: latest change first, equal times in the order the groups came. Rows of
// a type the statement would compare differently send the work back to it.
Result<NameCounts> briefing_other_projects(Database& db, int64_t project_id) {
    struct Group {
        std::string name;
        int64_t count = 0;
        std::string latest;
    };
    std::map<int64_t, Group> groups;
    {
        NV_TRY_ASSIGN(Statement st,
                      db.prepare("SELECT id, name FROM projects WHERE id != ?1 AND private = 0 AND hidden_at IS NULL"));
        NV_TRY(st.bind(1, project_id));
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            auto id = st.get_int(0);
            auto name = st.get_text(1);
            if (!id || !name) return other_projects_by_statement(db, project_id);
            groups[*id].name = std::move(*name);
        }
    }
    if (groups.empty()) return NameCounts{};
    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT project_id, status, updated_at FROM memories"));
        sqlite3_stmt* h = st.handle();
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            if (sqlite3_column_type(h, 0) != SQLITE_INTEGER) continue;  // joins no project
            auto g = groups.find(sqlite3_column_int64(h, 0));
            if (g == groups.end()) continue;
            auto status = text_of(h, 1);
            if (status && (*status == "archived" || *status == "new")) continue;
            auto updated = text_of(h, 2);
            if (!updated) return other_projects_by_statement(db, project_id);
            Group& group = g->second;
            if (group.count++ == 0 || *updated > group.latest) group.latest.assign(*updated);
        }
    }
    std::vector<Group*> found;
    for (auto& [id, group] : groups)
        if (group.count > 0) found.push_back(&group);
    std::stable_sort(found.begin(), found.end(), [](const Group* a, const Group* b) { return a->latest > b->latest; });
    NameCounts out;
    out.reserve(found.size());
    for (Group* group : found) out.emplace_back(std::move(group->name), group->count);
    return out;
}

std::vector<std::string> format_name_counts(const std::vector<std::pair<std::string, int64_t>>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& [name, count] : entries) out.push_back(name + " (" + std::to_string(count) + ")");
    return out;
}

void truncate_string(std::string& text, size_t len) {
    if (len < text.size()) text.resize(len);
}

}  // namespace noverra
