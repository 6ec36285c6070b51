// The overview, the idea lists, the themes answer and the
// review inbox. They only read, and keep nothing between calls.
#include <algorithm>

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

// Newest created first; equal times keep the order they came in.
void sort_newest_created(std::vector<Memory>& ideas) {
    std::stable_sort(ideas.begin(), ideas.end(),
                     [](const Memory& a, const Memory& b) { return a.created_at > b.created_at; });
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
    NV_TRY_ASSIGN(std::vector<Theme> themes, build_themes(db, ideas));
    Json j = object_with_room(2);
    j["ideas"] = idea_records(ideas);
    j["themes"] = theme_records(themes);
    return j;
}

Result<Json> cmd_inbox(CommandContext& ctx, const Args&) {
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(std::vector<Memory> proposed,
                  query_memories(db, MemoryFilter{.limit = ACTIVE_LIMIT, .status = std::string("new")}));
    sort_newest_created(proposed);
    NV_TRY_ASSIGN(auto titles, origin_chat_titles(db, proposed));
    NV_TRY_ASSIGN(std::vector<Suggestion> suggestions, consolidation_suggestions(db));
    Json j = object_with_room(3);
    j["new"] = idea_records(proposed);
    j["chat_titles"] = chat_titles_record(titles);
    j["suggestions"] = suggestion_records(suggestions);
    return j;
}

}  // namespace noverra::app
