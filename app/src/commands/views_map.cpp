// The map: projects with their chats as neurons, links, one-way shares, groups
// and the totals of the screen's head. It reads the store; computing the groups
// rewrites the stored group table.
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "commands/bodies.hpp"
#include "commands/views_records.hpp"
#include "noverra/chats.hpp"
#include "noverra/db.hpp"
#include "noverra/groups.hpp"
#include "noverra/usage.hpp"

namespace noverra::app {

namespace {

// The instants the store's four-digit-year timestamps can write.
constexpr int64_t FIRST_TIMESTAMP = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t LAST_TIMESTAMP = 253402300799;   // 9999-12-31T23:59:59Z

struct MapFilter {
    bool include_empty = false;
    std::optional<int64_t> days;
};

struct MapChat {
    std::string id;
    int64_t project_id = 0;
    std::string title;
    std::string started_at;
    std::string last_active_at;
    int64_t ideas = 0;
    int64_t proposed = 0;
    int64_t global_ideas = 0;
};

Result<MapFilter> read_map_filter(const Args& args) {
    NV_TRY_ASSIGN(const Json* raw, arg_record(args, "filter"));
    if (!raw->is_object()) return arg_error(args, "filter", "expected an object");
    Args fields{args.command, *raw};
    MapFilter f;
    if (raw->contains("include_empty")) {
        NV_TRY_ASSIGN(f.include_empty, arg_bool(fields, "include_empty"));
    }
    NV_TRY_ASSIGN(f.days, arg_opt_i64(fields, "days"));
    return f;
}

// Now minus `days` days, in the store's time form; refused when that instant has
// no four-digit year (the text comparison with the chats' times would mean nothing).
Result<std::string> cutoff_of(int64_t days) {
    int64_t now_ms = now_unix_ms();
    int64_t now = now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0);
    int64_t span = 0, cutoff = 0;
    if (__builtin_mul_overflow(days, int64_t{86400}, &span) || __builtin_sub_overflow(now, span, &cutoff) ||
        cutoff < FIRST_TIMESTAMP || cutoff > LAST_TIMESTAMP)
        return Error("days " + std::to_string(days) +
                     " is out of range: the cutoff would fall outside the years 0000 to 9999");
    return format_timestamp(cutoff);
}

struct IdeaCounts {
    int64_t accepted = 0;
    int64_t proposed = 0;
    int64_t accepted_global = 0;
};

// Per chat, its ideas that are accepted, proposed, and accepted and global: one
// pass over the table instead of three look-ups per chat, and in table order,
// since walking the chat index would look up every idea's row on its own.
Result<std::unordered_map<std::string, IdeaCounts>> idea_counts_by_chat(Database& db) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT origin_session, status, scope FROM memories"));
    std::unordered_map<std::string, IdeaCounts> out;
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) return out;
        NV_TRY_ASSIGN(std::optional<std::string> chat, st.get_opt_text(0));
        if (!chat) continue;
        NV_TRY_ASSIGN(std::string status, st.get_text(1));
        NV_TRY_ASSIGN(std::string scope, st.get_text(2));
        IdeaCounts& c = out[std::move(*chat)];
        bool accepted = status == "reviewed" || status == "pinned";
        c.accepted += accepted;
        c.proposed += status == "new";
        c.accepted_global += accepted && scope == "global";
    }
}

// Every chat of a project that is not removed, most recently active first, with
// the counts of its accepted, proposed and accepted global ideas.
Result<std::vector<MapChat>> read_map_chats(Database& db) {
    NV_TRY_ASSIGN(auto counts, idea_counts_by_chat(db));
    NV_TRY_ASSIGN(Statement st,
                  db.prepare("SELECT s.id, s.project_id, s.title, s.first_prompt, s.started_at,"
                             " COALESCE(s.last_active_at, s.started_at)\n"
                             "FROM sessions s WHERE s.project_id IS NOT NULL AND s.hidden_at IS NULL\n"
                             "ORDER BY COALESCE(s.last_active_at, s.started_at) DESC"));
    std::vector<MapChat> out;
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        MapChat c;
        NV_TRY_ASSIGN(c.id, st.get_text(0));
        NV_TRY_ASSIGN(c.project_id, st.get_int(1));
        NV_TRY_ASSIGN(auto title, st.get_opt_text(2));
        NV_TRY_ASSIGN(auto first_prompt, st.get_opt_text(3));
        NV_TRY_ASSIGN(c.started_at, st.get_text(4));
        NV_TRY_ASSIGN(c.last_active_at, st.get_text(5));
        if (auto n = counts.find(c.id); n != counts.end()) {
            c.ideas = n->second.accepted;
            c.proposed = n->second.proposed;
            c.global_ideas = n->second.accepted_global;
        }
        c.title = chat_title(title, first_prompt, c.id);
        out.push_back(std::move(c));
    }
    return out;
}

Json map_chat_record(const MapChat& c) {
    Json j = Json::object();
    j["id"] = c.id;
    j["project_id"] = c.project_id;
    j["title"] = c.title;
    j["started_at"] = c.started_at;
    j["last_active_at"] = c.last_active_at;
    j["ideas"] = c.ideas;
    j["proposed"] = c.proposed;
    j["global_ideas"] = c.global_ideas;
    return j;
}

// Accepted, non-global ideas of public projects shared one way, per (origin chat,
// target project), kept when both ends are on the map.
Result<Json> map_shares(Database& db, const std::unordered_set<std::string>& chats,
                        const std::unordered_set<int64_t>& projects) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT m.origin_session, s.project_id, COUNT(*), group_concat(m.id)\n"
                                           "FROM memory_shares s JOIN memories m ON m.id = s.memory_id\n"
                                           "JOIN projects p ON p.id = m.project_id\n"
                                           "WHERE m.status IN ('reviewed', 'pinned') AND m.scope != 'global'"
                                           " AND p.private = 0 AND m.origin_session IS NOT NULL\n"
                                           "GROUP BY m.origin_session, s.project_id"));
    Json out = Json::array();
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(std::string chat, st.get_text(0));
        NV_TRY_ASSIGN(int64_t to, st.get_int(1));
        if (!chats.count(chat) || !projects.count(to)) continue;
        NV_TRY_ASSIGN(int64_t ideas, st.get_int(2));
        NV_TRY_ASSIGN(std::string ids, st.get_text(3));
        Json j = Json::object();
        j["chat"] = std::move(chat);
        j["to"] = to;
        j["ideas"] = ideas;
        j["memories"] = split_list(ids);
        out.push_back(std::move(j));
    }
    return out;
}

// For each project, how many ideas are shared one way into it: the length of
// memories_shared_into for that project, for every project in one pass.
Result<std::unordered_map<int64_t, int64_t>> shared_in_counts(Database& db) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT s.project_id, COUNT(*) FROM memory_shares s\n"
                                           "JOIN memories m ON m.id = s.memory_id\n"
                                           "LEFT JOIN projects p ON p.id = m.project_id\n"
                                           "WHERE m.status IN ('reviewed', 'pinned') AND m.scope != 'global'"
                                           " AND COALESCE(p.private, 0) = 0\n"
                                           "GROUP BY s.project_id"));
    std::unordered_map<int64_t, int64_t> out;
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) return out;
        NV_TRY_ASSIGN(int64_t project, st.get_int(0));
        NV_TRY_ASSIGN(int64_t n, st.get_int(1));
        out[project] = n;
    }
}

Result<int64_t> count_all(Database& db, std::string_view sql) {
    NV_TRY_ASSIGN(auto n, db.query_int(sql));
    return n.value_or(0);
}

}  // namespace

Result<Json> cmd_mnem_map(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(MapFilter filter, read_map_filter(args));
    std::optional<std::string> cutoff;
    if (filter.days) {
        NV_TRY_ASSIGN(cutoff, cutoff_of(*filter.days));
    }
    Database& db = *ctx.db;

    NV_TRY_ASSIGN(std::vector<ProjectListEntry> listed, list_projects(db));
    std::unordered_set<int64_t> listed_ids;
    for (const auto& e : listed) listed_ids.insert(e.project.id);

    // Chats of removed projects count nowhere; the per-project count ignores the filter.
    NV_TRY_ASSIGN(std::vector<MapChat> all_chats, read_map_chats(db));
    std::unordered_map<int64_t, int64_t> chats_per_project;
    Json chats = Json::array();
    std::unordered_set<std::string> kept_chats;
    int64_t hidden = 0;
    for (const auto& c : all_chats) {
        if (!listed_ids.count(c.project_id)) continue;
        ++chats_per_project[c.project_id];
        bool kept = (filter.include_empty || c.ideas >= 1) && (!cutoff || c.last_active_at >= *cutoff);
        if (!kept) {
            ++hidden;
            continue;
        }
        kept_chats.insert(c.id);
        chats.push_back(map_chat_record(c));
    }

    // A failed read of the shares only shows none.
    auto shared_in = shared_in_counts(db);
    if (!shared_in.ok()) shared_in = std::unordered_map<int64_t, int64_t>{};
    Json projects = Json::array();
    std::unordered_set<int64_t> shown;
    for (const auto& e : listed) {
        int64_t id = e.project.id;
        int64_t chat_count = chats_per_project.count(id) ? chats_per_project[id] : 0;
        if (chat_count == 0 && e.memories == 0) continue;
        shown.insert(id);
        Json j = project_record(e.project);
        j["chats"] = chat_count;
        j["proposed"] = e.new_memories;
        j["accepted"] = e.memories - e.new_memories;
        auto n = shared_in->find(id);
        j["shared_in"] = n == shared_in->end() ? 0 : n->second;
        projects.push_back(std::move(j));
    }

    NV_TRY_ASSIGN(auto all_links, read_project_links(db));
    Json links = Json::array();
    for (auto [a, b] : all_links) {
        if (!shown.count(a) || !shown.count(b)) continue;
        links.push_back(Json{{"a", a}, {"b", b}});
    }

    NV_TRY_ASSIGN(Json shares, map_shares(db, kept_chats, shown));
    NV_TRY_ASSIGN(std::vector<ProjectGroup> groups, recompute_groups(db));
    Json group_records = Json::array();
    for (const auto& g : groups) group_records.push_back(to_json(g));

    NV_TRY_ASSIGN(PendingChats pending, pending_chats(db, std::nullopt, 0, PendingMode::Pending));
    NV_TRY_ASSIGN(PendingChats asked, pending_chats(db, std::nullopt, PENDING_NO_LIMIT, PendingMode::Asked));
    NV_TRY_ASSIGN(int64_t proposed, count_all(db, "SELECT COUNT(*) FROM memories WHERE status = 'new'"));
    NV_TRY_ASSIGN(int64_t global, count_all(db,
                                            "SELECT COUNT(*) FROM memories WHERE status NOT IN ('archived', 'new')"
                                            " AND scope = 'global'"));

    Json j = object_with_room(10);
    j["projects"] = std::move(projects);
    j["chats"] = std::move(chats);
    j["links"] = std::move(links);
    j["shares"] = std::move(shares);
    j["groups"] = std::move(group_records);
    j["hidden"] = hidden;
    j["pending"] = pending.total;
    j["asked"] = asked.chats.size();
    j["proposed"] = proposed;
    j["global"] = global;
    return j;
}

}  // namespace noverra::app
