// The map: projects with their chats as neurons, links, one-way shares, groups
// and the totals of the screen's head. It reads the store; computing the groups
// rewrites the stored group table.
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "commands/bodies.hpp"
#include "commands/answer_text.hpp"
#include "commands/views_records.hpp"
#include "noverra/chats.hpp"
#include "noverra/db.hpp"
#include "noverra/groups.hpp"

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

// Every chat of a project that is not removed, most recently active first, with
// the counts of its accepted, proposed and accepted global ideas.
Result<std::vector<MapChat>> read_map_chats(Database& db) {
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
        c.title = chat_title(title, first_prompt, c.id);
        out.push_back(std::move(c));
    }

    // The idea counts in one pass over the table instead of three look-ups per
    // chat, and in table order, since walking the chat index would look up every
    // idea's row on its own.
    std::unordered_map<std::string_view, MapChat*> by_id;
    by_id.reserve(out.size());
    for (auto& c : out) by_id.emplace(c.id, &c);
    NV_TRY_ASSIGN(Statement ideas, db.prepare("SELECT origin_session, status, scope FROM memories"));
    for (;;) {
        NV_TRY_ASSIGN(bool row, ideas.step());
        if (!row) break;
        if (ideas.is_null(0)) continue;
        NV_TRY_ASSIGN(std::string_view chat, ideas.get_text_view(0));
        auto at = by_id.find(chat);
        if (at == by_id.end()) continue;
        NV_TRY_ASSIGN(std::string_view status, ideas.get_text_view(1));
        NV_TRY_ASSIGN(std::string_view scope, ideas.get_text_view(2));
        MapChat& c = *at->second;
        bool accepted = status == "reviewed" || status == "pinned";
        c.ideas += accepted;
        c.proposed += status == "new";
        c.global_ideas += accepted && scope == "global";
    }
    return out;
}

// The chats' records, written straight as answer text: the map holds thousands.
void append_map_chat(std::string& out, const MapChat& c) {
    out += R"({"id":)";
    append_json_string(out, c.id);
    out += R"(,"project_id":)";
    append_json_integer(out, c.project_id);
    out += R"(,"title":)";
    append_json_string(out, c.title);
    out += R"(,"started_at":)";
    append_json_string(out, c.started_at);
    out += R"(,"last_active_at":)";
    append_json_string(out, c.last_active_at);
    out += R"(,"ideas":)";
    append_json_integer(out, c.ideas);
    out += R"(,"proposed":)";
    append_json_integer(out, c.proposed);
    out += R"(,"global_ideas":)";
    append_json_integer(out, c.global_ideas);
    out += '}';
}

// The map's shares and each project's shared-in count from one pass over the
// shares with their ideas.
struct MapShares {
    // Accepted, non-global ideas of public projects shared one way, per (origin
    // chat, target project), in that order: their ids in the order read.
    std::map<std::pair<std::string, int64_t>, std::vector<std::string>> by_chat;
    // Per target project, the number of ideas memories_shared_into lists for it:
    // accepted and not global, of a public project or of none.
    std::unordered_map<int64_t, int64_t> shared_in;
};

Result<MapShares> read_map_shares(Database& db) {
    // The shares are few beside the ideas: from each share to its idea and the
    // idea's project, not from every idea to its shares.
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT m.origin_session, s.project_id, m.id, p.id IS NOT NULL,"
                                           " COALESCE(p.private, 0)\n"
                                           "FROM memory_shares s CROSS JOIN memories m ON m.id = s.memory_id\n"
                                           "LEFT JOIN projects p ON p.id = m.project_id\n"
                                           "WHERE m.status IN ('reviewed', 'pinned') AND m.scope != 'global'"));
    MapShares out;
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) return out;
        NV_TRY_ASSIGN(int64_t to, st.get_int(1));
        NV_TRY_ASSIGN(bool has_project, st.get_bool(3));
        NV_TRY_ASSIGN(bool is_private, st.get_bool(4));
        if (is_private) continue;
        ++out.shared_in[to];
        if (!has_project || st.is_null(0)) continue;
        NV_TRY_ASSIGN(std::string chat, st.get_text(0));
        NV_TRY_ASSIGN(std::string_view id, st.get_text_view(2));
        out.by_chat[{std::move(chat), to}].emplace_back(id);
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
    NV_TRY_ASSIGN(std::vector<MapChat> all_chats, read_map_chats(db));
    NV_TRY_ASSIGN(MapShares all_shares, read_map_shares(db));
    NV_TRY_ASSIGN(auto all_links, read_project_links(db));
    NV_TRY_ASSIGN(std::vector<ProjectGroup> groups, recompute_groups(db));
    NV_TRY_ASSIGN(PendingChats pending, pending_chats(db, std::nullopt, 0, PendingMode::Pending));
    NV_TRY_ASSIGN(PendingChats asked, pending_chats(db, std::nullopt, PENDING_NO_LIMIT, PendingMode::Asked));
    NV_TRY_ASSIGN(int64_t proposed, count_all(db, "SELECT COUNT(*) FROM memories WHERE status = 'new'"));
    NV_TRY_ASSIGN(int64_t global, count_all(db,
                                            "SELECT COUNT(*) FROM memories WHERE status NOT IN ('archived', 'new')"
                                            " AND scope = 'global'"));
    std::unordered_set<int64_t> listed_ids;
    for (const auto& e : listed) listed_ids.insert(e.project.id);

    // Chats of removed projects count nowhere; the per-project count ignores the filter.
    std::unordered_map<int64_t, int64_t> chats_per_project;
    std::string chat_text = "[";
    std::unordered_set<std::string_view> kept_chats;
    int64_t hidden = 0;
    for (const auto& c : all_chats) {
        if (!listed_ids.count(c.project_id)) continue;
        ++chats_per_project[c.project_id];
        bool kept = (filter.include_empty || c.ideas >= 1) && (!cutoff || c.last_active_at >= *cutoff);
        if (!kept) {
            ++hidden;
            continue;
        }
        if (!kept_chats.empty()) chat_text += ',';
        kept_chats.insert(c.id);
        append_map_chat(chat_text, c);
    }
    chat_text += ']';

    Json projects = Json::array();
    std::unordered_set<int64_t> shown;
    for (const auto& e : listed) {
        int64_t id = e.project.id;
        auto chat_count = chats_per_project.find(id);
        int64_t chats = chat_count == chats_per_project.end() ? 0 : chat_count->second;
        if (chats == 0 && e.memories == 0) continue;
        shown.insert(id);
        Json j = project_record(e.project);
        j["chats"] = chats;
        j["proposed"] = e.new_memories;
        j["accepted"] = e.memories - e.new_memories;
        auto n = all_shares.shared_in.find(id);
        j["shared_in"] = n == all_shares.shared_in.end() ? 0 : n->second;
        projects.push_back(std::move(j));
    }

    Json links = Json::array();
    for (auto [a, b] : all_links) {
        if (!shown.count(a) || !shown.count(b)) continue;
        links.push_back(Json{{"a", a}, {"b", b}});
    }

    Json shares = Json::array();
    for (const auto& [at, ids] : all_shares.by_chat) {
        const auto& [chat, to] = at;
        if (!kept_chats.count(chat) || !shown.count(to)) continue;
        Json j = object_with_room(4);
        j["chat"] = chat;
        j["to"] = to;
        j["ideas"] = static_cast<int64_t>(ids.size());
        j["memories"] = ids;
        shares.push_back(std::move(j));
    }

    Json group_records = Json::array();
    for (const auto& g : groups) group_records.push_back(to_json(g));

    Json j = object_with_room(10);
    j["projects"] = std::move(projects);
    j["chats"] = prewritten_json(chat_text);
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
