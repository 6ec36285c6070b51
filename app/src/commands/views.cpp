// The overview, the idea lists, the themes answer and the
// review inbox. They only read, and keep nothing between calls.
#include <algorithm>
#include <future>
#include <numeric>
#include <system_error>

#include "commands/bodies.hpp"
#include "commands/records.hpp"
#include "commands/views_records.hpp"
#include "noverra/dashboard.hpp"
#include "noverra/db.hpp"
#include "noverra/themes.hpp"

namespace noverra::app {

namespace {

// What the lists and the inbox read at most at once.
constexpr uint64_t ACTIVE_LIMIT = MEMORY_LIST_MAX_LIMIT;

// The ideas neither archived nor hidden, pinned first, then the most recently changed.
Result<std::vector<Memory>> active_ideas(Database& db) {
    return query_memories(db, MemoryFilter{.limit = ACTIVE_LIMIT});
}

// Newest created first; equal times keep the order they came in. The positions
// are sorted, so that each idea moves once and not once per step of the sort.
void sort_newest_created(std::vector<Memory>& ideas) {
    std::vector<uint32_t> order(ideas.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return ideas[a].created_at > ideas[b].created_at; });
    std::vector<Memory> sorted;
    sorted.reserve(ideas.size());
    for (uint32_t at : order) sorted.push_back(std::move(ideas[at]));
    ideas.swap(sorted);
}

// The `filter` record: every key optional, null as good as missing, other keys ignored.
Result<MemoryFilter> read_memory_filter(const Args& args) {
    NV_TRY_ASSIGN(const Json* raw, arg_record(args, "filter"));
    if (!raw->is_object()) return arg_error(args, "filter", "expected an object");
    Args fields{args.command, *raw};
    MemoryFilter f;
    NV_TRY_ASSIGN(f.project_id, arg_opt_i64(fields, "project_id"));
    NV_TRY_ASSIGN(f.scope, arg_opt_text(fields, "scope"));
    NV_TRY_ASSIGN(f.status, arg_opt_text(fields, "status"));
    NV_TRY_ASSIGN(f.type, arg_opt_text(fields, "type"));
    NV_TRY_ASSIGN(f.query, arg_opt_text(fields, "query"));
    NV_TRY_ASSIGN(std::optional<int64_t> limit, arg_opt_i64(fields, "limit"));
    // A negative limit read as unsigned is above the most the list gives: 5,000.
    if (limit) f.limit = static_cast<uint64_t>(*limit);
    return f;
}

}  // namespace

Result<Json> cmd_overview(CommandContext& ctx, const Args&) {
    NV_TRY_ASSIGN(Overview o, build_overview(*ctx.db));
    Json projects = Json::array();
    for (const auto& e : o.projects) projects.push_back(project_list_entry_record(e));
    Json j = object_with_room(7);
    j["projects"] = std::move(projects);
    j["inbox"] = o.inbox;
    j["suggestions"] = o.suggestions;
    j["memories"] = o.memories;
    j["global"] = o.global;
    j["sessions_7d"] = o.sessions_7d;
    j["cross_project_uses_7d"] = o.cross_project_uses_7d;
    return j;
}

Result<Json> cmd_list_memories(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(MemoryFilter filter, read_memory_filter(args));
    NV_TRY_ASSIGN(std::vector<Memory> ideas, query_memories(*ctx.db, filter));
    return idea_records(ideas);
}

Result<Json> cmd_ideas(CommandContext& ctx, const Args&) {
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(std::vector<Memory> ideas, active_ideas(db));
    sort_newest_created(ideas);
    // The themes are worked out on a thread of their own while the ideas' records
    // are written here; the connection is the themes' alone meanwhile.
    std::future<Result<std::vector<Theme>>> themes_ahead;
    try {
        themes_ahead = std::async(std::launch::async, [&] { return build_themes(db, ideas); });
    } catch (const std::system_error&) {
        // No thread to be had: the themes are built after the records.
    }
    Json records = idea_records(ideas);
    NV_TRY_ASSIGN(std::vector<Theme> themes, themes_ahead.valid() ? themes_ahead.get() : build_themes(db, ideas));
    Json j = object_with_room(2);
    j["ideas"] = std::move(records);
    j["themes"] = theme_records(themes);
    return j;
}

Result<Json> cmd_inbox(CommandContext& ctx, const Args&) {
    Database& db = *ctx.db;
    // The suggestions compare all active ideas, the proposed ones among them: one
    // read serves both when it holds every active idea, since the proposed list
    // keeps the order of the active one. When the active ideas fill the limit,
    // some proposed ones may lie beyond it and are read on their own.
    NV_TRY_ASSIGN(std::vector<Memory> active, active_ideas(db));
    std::vector<Memory> proposed;
    if (active.size() < ACTIVE_LIMIT) {
        for (const auto& m : active)
            if (m.status == "new") proposed.push_back(m);
    } else {
        NV_TRY_ASSIGN(proposed, query_memories(db, MemoryFilter{.limit = ACTIVE_LIMIT, .status = std::string("new")}));
    }
    sort_newest_created(proposed);
    NV_TRY_ASSIGN(auto titles, origin_chat_titles(db, proposed));
    NV_TRY_ASSIGN(std::vector<Suggestion> suggestions, consolidation_suggestions(db, std::move(active)));
    Json j = object_with_room(3);
    j["new"] = idea_records(proposed);
    j["chat_titles"] = chat_titles_record(titles);
    j["suggestions"] = suggestion_records(suggestions);
    return j;
}

}  // namespace noverra::app
