// The idea detail and the project page: everything one screen shows, read in
// one call under the shared connection's lock. They write nothing.
#include <algorithm>

#include "commands/bodies.hpp"
#include "commands/records.hpp"
#include "commands/views_records.hpp"
#include "noverra/briefing.hpp"
#include "noverra/chats.hpp"
#include "noverra/dashboard.hpp"
#include "noverra/db.hpp"
#include "noverra/text.hpp"

namespace noverra::app {

namespace {

// Builds the answers for one idea with its history, for the full project page and for the smaller
// project card. Each command first loads the idea or project its id names, and an error there ends
// the call before the further reads. The helpers return finished JSON arrays, idea vectors or
// counts, and the command assembles its object once they have all succeeded. Page and card share
// the lists of connected projects and of shared ideas, but file the shared ideas under different
// keys.
constexpr int64_t PROJECT_IDEA_LIMIT = 10000;  // query_memories lowers it to its own most
// One cap for the idea's own events and the searches together: with 80 of one and 60 of the other,
// the newest 100 of the 140 are kept.
constexpr int64_t MEMORY_EVENT_LIMIT = 100;

// Highest version first. An idea without stored versions gives an empty array, not null or an
// error.
Result<Json> memory_versions(Database& db, const std::string& id) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT version, name, description, body, changed_at, changed_by\n"
                                           "FROM memory_versions WHERE memory_id = ?1 ORDER BY version DESC"));
    NV_TRY(st.bind(1, id));
    Json out = Json::array();
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        Json v = Json::object();
        NV_TRY_ASSIGN(v["version"], st.get_int(0));
        NV_TRY_ASSIGN(v["name"], st.get_text(1));
        NV_TRY_ASSIGN(v["description"], st.get_text(2));
        NV_TRY_ASSIGN(v["body"], st.get_text(3));
        NV_TRY_ASSIGN(v["changed_at"], st.get_text(4));
        NV_TRY_ASSIGN(v["changed_by"], st.get_text(5));
        out.push_back(std::move(v));
    }
    return out;
}

// The idea's own events and the searches that returned it: a search's detail is
// the returned ids joined by ",", matched element by element.
Result<Json> memory_events(Database& db, const std::string& id) {
    // Both sides are wrapped in commas so that an id matches a whole element: the detail "a1,b2"
    // becomes ",a1,b2,", which contains ",b2," but not ",b,". A NULL detail makes the comparison
    // NULL and does not match. The left join keeps events that have no project.
    NV_TRY_ASSIGN(Statement st,
                  db.prepare("SELECT e.at, e.kind, p.name, e.session_id, e.detail FROM events e\n"
                             "LEFT JOIN projects p ON p.id = e.project_id\n"
                             "WHERE e.memory_id = ?1\n"
                             "   OR (e.kind = 'searched' AND (',' || e.detail || ',') LIKE '%,' || ?1 || ',%')\n"
                             "ORDER BY e.id DESC LIMIT ?2"));
    // The order of the arguments is the numbering of the placeholders: the id is ?1, used twice in
    // the query, and the limit is ?2.
    NV_TRY(st.bind_all(id, MEMORY_EVENT_LIMIT));
    Json out = Json::array();
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        Json e = Json::object();
        NV_TRY_ASSIGN(e["at"], st.get_text(0));
        NV_TRY_ASSIGN(e["kind"], st.get_text(1));
        NV_TRY_ASSIGN(auto project, st.get_opt_text(2));
        NV_TRY_ASSIGN(auto session, st.get_opt_text(3));
        NV_TRY_ASSIGN(auto detail, st.get_opt_text(4));
        e["project"] = text_or_null(project);
        e["session_id"] = text_or_null(session);
        e["detail"] = text_or_null(detail);
        out.push_back(std::move(e));
    }
    return out;
}

// Topic ideas of other public projects, and of no project, under one of the
// project's topics; proposed ones included.
Result<std::vector<Memory>> topic_ideas_reaching(Database& db, const Project& p) {
    // Without topics nothing can match, so the query is skipped.
    if (p.topics.empty()) return std::vector<Memory>{};
    // One placeholder per topic; the topics and the project id are bound.
    std::string sql = "SELECT " NOVERRA_MEMORY_COLUMNS NOVERRA_MEMORY_FROM
                      "\nWHERE m.scope = 'topic' AND m.status != 'archived' AND m.project_id IS NOT ?1"
                      " AND COALESCE(p.private, 0) = 0 AND m.topic IN (";
    // Numbering starts at 2 because ?1 is the project id: two topics give "?2,?3". The binding
    // loop below has to use the same offset.
    for (size_t i = 0; i < p.topics.size(); ++i) sql += (i ? ",?" : "?") + std::to_string(i + 2);
    sql += ")\nORDER BY m.updated_at DESC";
    NV_TRY_ASSIGN(Statement st, db.prepare(sql));
    // The query compares ?1 with IS NOT, which counts a NULL project_id as different; with != the
    // comparison would be NULL and ideas of no project would drop out.
    NV_TRY(st.bind(1, p.id));
    for (size_t i = 0; i < p.topics.size(); ++i) NV_TRY(st.bind(static_cast<int>(i + 2), p.topics[i]));
    return collect_memories(st);
}

// One chat of the project page. Columns: id, started_at, ended_at,
// briefing_tokens, title, first_prompt, saved, used.
Result<Json> project_session_row(const Statement& st) {
    // Reads the row the caller has just stepped to and does not step itself. The indexes follow
    // the last SELECT in project_sessions, so a column added or moved there must be changed here
    // too.
    NV_TRY_ASSIGN(std::string id, st.get_text(0));
    NV_TRY_ASSIGN(std::string started_at, st.get_text(1));
    NV_TRY_ASSIGN(auto ended_at, st.get_opt_text(2));
    NV_TRY_ASSIGN(auto briefing_tokens, st.get_opt_int(3));
    NV_TRY_ASSIGN(auto title, st.get_opt_text(4));
    NV_TRY_ASSIGN(auto first_prompt, st.get_opt_text(5));
    NV_TRY_ASSIGN(int64_t saved, st.get_int(6));
    NV_TRY_ASSIGN(int64_t used, st.get_int(7));
    Json j = Json::object();
    j["id"] = id;
    j["title"] = chat_title(title, first_prompt, id);
    j["started_at"] = std::move(started_at);
    j["ended_at"] = text_or_null(ended_at);
    // A missing count goes out as null, which keeps it apart from a count of 0.
    j["briefing_tokens"] = briefing_tokens ? Json(*briefing_tokens) : Json(nullptr);
    j["saved"] = saved;
    j["used"] = used;
    return j;
}

// The project's 30 most recently active chats that are not removed, each with the
// number of ideas saved in it and of uses and searches made in it. The counts
// come from one pass over the events for the 30 chats: counted per chat row, the
// sort would count the events of every chat of the project before the limit.
Result<Json> project_sessions(Database& db, int64_t project_id) {
    // A comparison yields 1 or 0 in SQLite, so each SUM counts matching events: two "created", one
    // "used" and one "searched" give saved 2 and used 2. A chat without events has no row in
    // counts, hence the left join and the COALESCE to 0. The outer ORDER BY is needed because a
    // join does not promise to keep the order of recent.
    NV_TRY_ASSIGN(Statement st,
                  db.prepare("WITH recent AS (SELECT s.id, s.started_at, s.ended_at, s.briefing_tokens, s.title,"
                             " s.first_prompt, COALESCE(s.last_active_at, s.started_at) AS active\n"
                             "  FROM sessions s WHERE s.project_id = ?1 AND s.hidden_at IS NULL\n"
                             "  ORDER BY active DESC LIMIT 30),\n"
                             "counts AS (SELECT e.session_id AS id, SUM(e.kind = 'created') AS saved,"
                             " SUM(e.kind IN ('used', 'searched')) AS used\n"
                             "  FROM events e WHERE e.session_id IN (SELECT id FROM recent) GROUP BY e.session_id)\n"
                             "SELECT r.id, r.started_at, r.ended_at, r.briefing_tokens, r.title, r.first_prompt,"
                             " COALESCE(c.saved, 0), COALESCE(c.used, 0)\n"
                             "FROM recent r LEFT JOIN counts c ON c.id = r.id ORDER BY r.active DESC"));
    NV_TRY(st.bind(1, project_id));
    Json out = Json::array();
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(Json s, project_session_row(st));
        out.push_back(std::move(s));
    }
    return out;
}

// The briefing a new chat of the project would get now.
Result<Json> briefing_preview(Database& db, const Project& p) {
    // Read once, so that the budget reported is the one the briefing was built with.
    uint64_t budget = briefing_budget(db);
    NV_TRY_ASSIGN(Briefing b, build_briefing(db, p, budget, false));
    Json j = Json::object();
    j["text"] = b.text;
    j["chars"] = count_chars(b.text);
    // An estimate from the bytes of the text, not from the characters counted above, rounded down:
    // 1,003 bytes give 250.
    j["tokens"] = b.text.size() / 4;
    j["included"] = b.included.size();
    j["omitted"] = b.omitted;
    j["budget"] = budget;
    return j;
}

// Used by both page and card, so the two show connected projects in the same shape and in the
// order connected_projects gives.
Result<Json> connected_records(Database& db, int64_t project_id) {
    NV_TRY_ASSIGN(auto connected, connected_projects(db, project_id));
    Json out = Json::array();
    for (auto& [id, name] : connected) {
        Json j = Json::object();
        j["id"] = id;
        j["name"] = std::move(name);
        out.push_back(std::move(j));
    }
    return out;
}

// The query must take the project id as its one parameter and yield one integer; no value is read
// as 0.
Result<int64_t> count_of(Database& db, std::string_view sql, int64_t project_id) {
    NV_TRY_ASSIGN(auto n, db.query_int(sql, project_id));
    return n.value_or(0);
}

}  // namespace

// require_memory runs before the history is read, so an id it refuses returns its error instead of
// an object with empty lists.
Result<Json> cmd_memory_detail(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::string id, arg_text(args, "id"));
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(Memory m, require_memory(db, id));
    NV_TRY_ASSIGN(Json versions, memory_versions(db, id));
    NV_TRY_ASSIGN(Json events, memory_events(db, id));
    Json j = object_with_room(3);
    j["memory"] = idea_record(m);
    j["versions"] = std::move(versions);
    j["events"] = std::move(events);
    return j;
}

// Reads the project's own ideas once and splits them, then gathers what reaches the project from
// elsewhere. Any failing part, the briefing preview included, fails the whole page.
Result<Json> cmd_project_detail(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(int64_t id, arg_i64(args, "id"));
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(Project project, get_project(db, id));

    // The limit covers accepted and proposed ideas together, since both lists are cut from this
    // one read.
    NV_TRY_ASSIGN(std::vector<Memory> own,
                  query_memories(db, MemoryFilter{.limit = static_cast<uint64_t>(PROJECT_IDEA_LIMIT), .project_id = id}));
    std::vector<Memory> accepted, proposed;
    // Whatever is not "new" counts as accepted here, while the card counts the statuses "reviewed"
    // and "pinned" by name. The ideas are moved, so own must not be read afterwards.
    for (auto& m : own) (m.status == "new" ? proposed : accepted).push_back(std::move(m));
    // Proposed ideas are put newest created first, with ties in query order; the accepted ones
    // keep the order of the query.
    std::stable_sort(proposed.begin(), proposed.end(),
                     [](const Memory& a, const Memory& b) { return a.created_at > b.created_at; });
    NV_TRY_ASSIGN(auto titles, origin_chat_titles(db, proposed));
    NV_TRY_ASSIGN(std::vector<Memory> topic_ideas, topic_ideas_reaching(db, project));
    NV_TRY_ASSIGN(Json sessions, project_sessions(db, id));
    NV_TRY_ASSIGN(Json briefing, briefing_preview(db, project));
    NV_TRY_ASSIGN(Json connected, connected_records(db, id));
    NV_TRY_ASSIGN(std::vector<Memory> shared_with, memories_shared_into(db, id));

    Json j = object_with_room(9);
    j["project"] = project_record(project);
    j["memories"] = idea_records(accepted);
    j["proposed"] = idea_records(proposed);
    j["chat_titles"] = chat_titles_record(titles);
    // On this page shared_in holds the ideas that arrive through a topic, and shared_with those
    // from memories_shared_into. The card puts the latter under shared_in, so the key does not
    // mean the same in both answers.
    j["shared_in"] = idea_records(topic_ideas);
    j["connected"] = std::move(connected);
    j["shared_with"] = idea_records(shared_with);
    j["sessions"] = std::move(sessions);
    j["briefing"] = std::move(briefing);
    return j;
}

// Gives counts where the page gives lists. They come from COUNT queries, so the page's idea limit
// and its cut at 30 chats do not apply to them.
Result<Json> cmd_project_card(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(int64_t id, arg_i64(args, "id"));
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(Project project, get_project(db, id));
    NV_TRY_ASSIGN(Json connected, connected_records(db, id));
    NV_TRY_ASSIGN(int64_t chats, count_of(db, "SELECT COUNT(*) FROM sessions WHERE project_id = ?1 AND hidden_at IS NULL", id));
    // Projects of the same name (ASCII case ignored) count together.
    NV_TRY_ASSIGN(PendingChats pending, pending_chats(db, project.name, 0, PendingMode::Pending));
    NV_TRY_ASSIGN(int64_t proposed,
                  count_of(db, "SELECT COUNT(*) FROM memories WHERE project_id = ?1 AND status = 'new'", id));
    // Names the accepted statuses, so an idea with any other status is in neither this count nor,
    // unless it is "new", the one above.
    NV_TRY_ASSIGN(int64_t accepted, count_of(db,
                                             "SELECT COUNT(*) FROM memories WHERE project_id = ?1 AND status IN "
                                             "('reviewed', 'pinned')",
                                             id));
    NV_TRY_ASSIGN(std::vector<Memory> shared_in, memories_shared_into(db, id));

    Json j = object_with_room(7);
    j["project"] = project_record(project);
    j["connected"] = std::move(connected);
    j["chats"] = chats;
    j["pending"] = pending.total;
    j["proposed"] = proposed;
    j["accepted"] = accepted;
    j["shared_in"] = idea_records(shared_in);
    return j;
}

}  // namespace noverra::app
