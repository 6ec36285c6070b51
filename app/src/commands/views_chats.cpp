// The chat panel, the recent chats without ideas, and the chats the user asks
// Claude Code to draw ideas from.
#include <algorithm>

#include "commands/bodies.hpp"
#include "commands/records.hpp"
#include "commands/views_records.hpp"
#include "noverra/chats.hpp"
#include "noverra/db.hpp"

namespace noverra::app {

namespace {

// Answers three commands about rows of the sessions table over the connection in the command
// context. The detail command reads the chat first, then its ideas, splits them by status and
// looks up the shares of those that are not proposed. The list command passes a capped limit to
// pending_chats and copies the result into records. The ask command is the one that writes: it
// replaces the whole set of asked marks inside one transaction. A failed read or write returns its
// error, so no partly filled answer goes out.
constexpr uint64_t RECENT_CHATS_MAX = 100;

// Title and first prompt stay optional because cmd_chat_detail hands both, with the id, to
// chat_title. last_active_at already holds the start time when the chat has no activity time of
// its own.
struct ChatRow {
    int64_t project_id = 0;
    std::optional<std::string> title;
    std::optional<std::string> first_prompt;
    std::string started_at;
    std::string last_active_at;
};

// The chat as the panel shows it; a chat without a project is not shown.
Result<ChatRow> read_chat(Database& db, const std::string& id) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT project_id, title, first_prompt, started_at,"
                                           " COALESCE(last_active_at, started_at) FROM sessions WHERE id = ?1"));
    NV_TRY(st.bind(1, id));
    NV_TRY_ASSIGN(bool row, st.step());
    // One error serves both checks below, so the caller sees the same message for an unknown id
    // and for a chat without a project.
    Error missing("chat " + id + " not found");
    if (!row) return missing;
    NV_TRY_ASSIGN(std::optional<int64_t> project, st.get_opt_int(0));
    if (!project) return missing;
    ChatRow c;
    c.project_id = *project;
    NV_TRY_ASSIGN(c.title, st.get_opt_text(1));
    NV_TRY_ASSIGN(c.first_prompt, st.get_opt_text(2));
    NV_TRY_ASSIGN(c.started_at, st.get_text(3));
    NV_TRY_ASSIGN(c.last_active_at, st.get_text(4));
    return c;
}

// Where each accepted idea is shared, grouped by idea in the given order, then by
// the target project's name.
Result<Json> chat_shares(Database& db, const std::vector<Memory>& ideas) {
    Json out = Json::array();
    if (ideas.empty()) return out;
    // Prepared once and run per idea, which gives the grouping by idea; ORDER BY sorts within one
    // idea. The inner join leaves out a share whose project has no row.
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT s.memory_id, s.project_id, p.name FROM memory_shares s\n"
                                           "JOIN projects p ON p.id = s.project_id\n"
                                           "WHERE s.memory_id = ?1 ORDER BY p.name"));
    for (const auto& m : ideas) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        st.reset();
        NV_TRY(st.bind(1, m.id));
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            Json j = Json::object();
            NV_TRY_ASSIGN(j["memory_id"], st.get_text(0));
            NV_TRY_ASSIGN(j["project_id"], st.get_int(1));
            NV_TRY_ASSIGN(j["project_name"], st.get_text(2));
            out.push_back(std::move(j));
        }
    }
    return out;
}

Json recent_chat_record(const PendingChat& c) {
    Json j = Json::object();
    j["id"] = c.id;
    j["title"] = c.title;
    j["project"] = c.project;
    j["private"] = c.is_private;
    j["last_active_at"] = c.last_active_at;
    j["repeats"] = c.repeats;
    j["size_kb"] = c.size_kb;
    j["asked"] = c.asked;
    return j;
}

// Clears every earlier mark, then marks each listed chat that has a transcript and
// is not removed; counts the rows each update matched, a repeated id each time.
Result<int64_t> mark_asked(Database& db, const std::vector<std::string>& ids) {
    // Has to run before the marking loop, or it would wipe the new marks too. With an empty id
    // list this is the whole effect, and the count returned is 0.
    NV_TRY(db.execute("UPDATE sessions SET ideas_asked_at = NULL WHERE ideas_asked_at IS NOT NULL"));
    NV_TRY_ASSIGN(Statement st, db.prepare("UPDATE sessions SET ideas_asked_at = ?1, catch_up_at = NULL, catch_up_tries = 0\n"
                                           "WHERE id = ?2 AND transcript_path IS NOT NULL AND hidden_at IS NULL"));
    int64_t marked = 0;
    for (const auto& id : ids) {
        st.reset();
        NV_TRY(st.bind_all(now_timestamp(), id));
        NV_TRY(st.run());
        // An id the WHERE clause rejects adds 0. For the ids a, b, a with b removed and a valid,
        // the sum is 1 + 0 + 1 = 2.
        marked += db.changes();
    }
    return marked;
}

}  // namespace

// read_chat comes first, so an id it refuses ends the call before ideas, shares and project are
// read.
Result<Json> cmd_chat_detail(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::string id, arg_text(args, "id"));
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(ChatRow chat, read_chat(db, id));
    NV_TRY_ASSIGN(std::vector<Memory> all, chat_memories(db, id));
    std::vector<Memory> ideas, proposed;
    // Any status other than "new" lands in ideas. The elements are moved out, so all must not be
    // used after this loop.
    for (auto& m : all) (m.status == "new" ? proposed : ideas).push_back(std::move(m));
    NV_TRY_ASSIGN(Json shares, chat_shares(db, ideas));
    NV_TRY_ASSIGN(Project project, get_project(db, chat.project_id));

    Json j = object_with_room(8);
    j["id"] = id;
    j["project"] = project_record(project);
    j["title"] = chat_title(chat.title, chat.first_prompt, id);
    j["started_at"] = std::move(chat.started_at);
    j["last_active_at"] = std::move(chat.last_active_at);
    j["ideas"] = idea_records(ideas);
    j["proposed"] = idea_records(proposed);
    j["shares"] = std::move(shares);
    return j;
}

// The limit is capped, not refused: 250 reads at most 100 chats, 30 stays 30.
Result<Json> cmd_recent_chats(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(uint64_t limit, arg_u64(args, "limit"));
    NV_TRY_ASSIGN(PendingChats recent,
                  pending_chats(*ctx.db, std::nullopt, std::min(limit, RECENT_CHATS_MAX), PendingMode::All));
    Json out = Json::array();
    for (const auto& c : recent.chats) out.push_back(recent_chat_record(c));
    return out;
}

// The ids are parsed before BEGIN, so a bad argument never opens a transaction. Clearing and
// marking then take effect together or not at all.
Result<Json> cmd_ask_chat_ideas(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::vector<std::string> ids, arg_texts(args, "ids"));
    Database& db = *ctx.db;
    NV_TRY(db.exec("BEGIN"));
    // Kept as a Result instead of going through NV_TRY, which would return at once and leave the
    // transaction open.
    Result<int64_t> marked = mark_asked(db, ids);
    // The outcome of the rollback is dropped, so that the caller gets the error that stopped the
    // marking.
    if (!marked) {
        (void)db.exec("ROLLBACK");
        return std::move(marked).error();
    }
    NV_TRY(commit_or_rollback(db));
    return Json(*marked);
}

}  // namespace noverra::app
