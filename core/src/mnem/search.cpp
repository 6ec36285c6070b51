// The search of ideas from one project's point of view: privacy, the `within`
// scopes Claude names, and a highlighted excerpt of each hit's body.

#include <algorithm>

#include "noverra/mnem.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace {

// Relies on ?1 being the project in each query that includes it.
constexpr const char* SHARED_INTO = "m.id IN (SELECT memory_id FROM memory_shares WHERE project_id IS ?1)";

}  // namespace

// Any scope other than "global" and "topic" is labelled as a project. A missing topic or project
// name shows as "?", as in "topic:?".
std::string scope_label(const Memory& m) {
    if (m.scope == "global") return "global";
    if (m.scope == "topic") return "topic:" + m.topic.value_or("?");
    return "project:" + m.project_name.value_or("?");
}

// Builds one SQL statement from a list of conditions joined with AND. Text from the request is
// only ever bound as a parameter; what is written into the SQL itself is fixed text and numbers.
Result<std::vector<SearchHit>> search_memories(const ToolContext& ctx, const SearchRequest& req, bool snippets) {
    std::optional<int64_t> project_id;
    if (ctx.project) project_id = ctx.project->id;
    // ?1 is the project; every other value is text, numbered as it is appended.
    std::vector<std::string> texts;
    // The first text appended becomes ?2, the second ?3, and the binding loop below adds the same
    // 2 to the index. Since the number is returned with each text, conditions can be added in any
    // order.
    auto param = [&](std::string value) {
        texts.push_back(std::move(value));
        std::string number = "?";
        number += std::to_string(texts.size() + 1);
        return number;
    };

    std::vector<std::string> conditions = {"m.status != 'archived'",
                                           "(COALESCE(p.private, 0) = 0 OR m.project_id IS ?1)"};
    if (!req.include_proposed) conditions.emplace_back("m.status != 'new'");

    const std::string& within = req.within;
    // Adds no condition: the privacy rule above is the only limit left.
    if (within == "all" || within.empty()) {
    } else if (within == "global") {
        conditions.emplace_back("m.scope = 'global'");
    } else if (within == "topics") {
        conditions.emplace_back(
            "m.scope = 'topic' AND m.topic IN (SELECT topic FROM project_topics WHERE project_id IS ?1)");
    } else if (within == "shared") {
        conditions.push_back(std::string(SHARED_INTO) + " AND m.scope != 'global'");
    } else if (within == "project") {
        // The outer parentheses are needed because the conditions are joined with AND, which binds
        // tighter than OR. Without them a shared idea would get past the conditions before it.
        conditions.push_back("((m.project_id IS ?1 AND m.scope = 'project') OR (" + std::string(SHARED_INTO) +
                             " AND m.scope != 'global'))");
    } else if (within == "connected") {
        // Keeps the IN list filled when there is no current project or nothing is connected to it.
        std::string ids = "0";
        if (project_id) {
            NV_TRY_ASSIGN(auto connected, connected_projects(ctx.db, *project_id));
            if (!connected.empty()) {
                std::vector<std::string> parts;
                for (const auto& c : connected) parts.push_back(std::to_string(c.first));
                ids = join(parts, ",");
            }
        }
        conditions.push_back("m.project_id IN (" + ids + ") AND m.scope != 'global'");
    } else {
        // Any other value is taken as a project name, ignoring case. An unknown name gives no
        // hits, not an error.
        conditions.push_back("lower(p.name) = lower(" + param(within) + ")");
    }
    if (req.type) conditions.push_back("m.type = " + param(*req.type));

    // A limit of 0 becomes 1, and a large one is cut to the maximum.
    uint64_t limit = std::clamp<uint64_t>(req.limit, 1, SEARCH_MAX_LIMIT);
    std::vector<std::string> terms = fts_terms(req.query, MAX_SEARCH_TERMS);
    bool words = !terms.empty();
    // One matching term is enough for a hit; the ranking then decides the order. A query that
    // yields no terms lists the latest updated ideas instead.
    if (words) conditions.push_back("memories_fts MATCH " + param(join(terms, " OR ")));

    std::string sql;
    if (words) {
        // bm25 gives lower values to better matches, so the ascending order puts the best first.
        // The weights make a match in the first indexed column count six times one in the third,
        // which is the column the excerpt comes from.
        sql = std::string(snippets ? "SELECT " NOVERRA_MEMORY_COLUMNS
                                     ", snippet(memories_fts, 2, '\xC2\xAB', '\xC2\xBB', '\xE2\x80\xA6', 16)\n"
                                   : "SELECT " NOVERRA_MEMORY_COLUMNS "\n") +
              "FROM memories_fts JOIN memories m ON m.seq = memories_fts.rowid\n"
              "LEFT JOIN projects p ON p.id = m.project_id\n"
              "WHERE " + join(conditions, " AND ") + " ORDER BY bm25(memories_fts, 6.0, 3.0, 1.0) LIMIT " +
              std::to_string(limit);
    } else {
        sql = "SELECT " NOVERRA_MEMORY_COLUMNS NOVERRA_MEMORY_FROM "\n"
              "WHERE " + join(conditions, " AND ") + " ORDER BY m.updated_at DESC LIMIT " + std::to_string(limit);
    }

    NV_TRY_ASSIGN(Statement st, ctx.db.prepare(sql));
    NV_TRY(st.bind(1, project_id));
    for (size_t i = 0; i < texts.size(); ++i) NV_TRY(st.bind(static_cast<int>(i) + 2, texts[i]));
    std::vector<SearchHit> hits;
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(Memory m, memory_from_row(st));
        std::optional<std::string> snippet;
        if (words && snippets) {
            // The excerpt follows the memory columns, so 16 holds only while
            // NOVERRA_MEMORY_COLUMNS lists exactly 16 of them. Adding a column there means
            // changing this index.
            NV_TRY_ASSIGN(snippet, st.get_opt_text(16));
        }
        hits.push_back({std::move(m), std::move(snippet)});
    }
    return hits;
}

}  // namespace noverra
