/*
 * Keeps one sessions row per chat and decides from it when Claude is reminded to save ideas.
 * Session start creates or reopens the row, using a process id found beforehand. On a stop, the
 * caller counts the turn first, then nudge_check compares the turns with the last reminder's mark,
 * leaves out chats that should get none, and stores a new mark before answering. The row must
 * exist by then, since nudge_state fails without it. Each hook is a process of its own, so the
 * mark in the store is what spaces the reminders.
 */
#include <fstream>
#include <system_error>

#include "hook.hpp"
#include "noverra/chats.hpp"
#include "noverra/platform.hpp"
#include "noverra/removed.hpp"
#include "noverra/text.hpp"

namespace noverra::cli {

namespace {

// Matches sh, bash, zsh, dash and fish alike by their ending.
bool ends_with_sh(const std::string& name) {
    return name.size() >= 2 && name.compare(name.size() - 2, 2, "sh") == 0;
}

}  // namespace

std::optional<int64_t> claude_process_id() {
    // A value that is not a number is passed over and the process tree decides.
    if (auto env = env_var("CLAUDE_PID"))
        if (auto pid = parse_i64(*env)) return pid;
    int64_t parent = parent_process_id();
    auto grandparent = process_parent_id(parent);
    if (!grandparent) return std::nullopt;
    // Claude Code may run the hook through a shell; then the shell's parent is Claude Code.
    std::string name = process_command_name(parent).value_or("");
    return ends_with_sh(name) ? *grandparent : parent;
}

Status record_session_start(Database& db, std::string_view session_id, int64_t project_id, uint64_t briefing_bytes,
                            std::optional<int64_t> pid, const std::optional<std::string>& cwd) {
    std::string t = now_timestamp();
    int64_t tokens = static_cast<int64_t>(briefing_bytes / 4);
    // A chat that starts again keeps its project, start time and turns, while its end is cleared.
    // An unknown process id leaves the earlier one in place, and the first known cwd stays.
    return db.execute(
        "INSERT INTO sessions (id, project_id, started_at, briefing_tokens, claude_pid, cwd, last_active_at)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?3)\n"
        "         ON CONFLICT(id) DO UPDATE SET ended_at = NULL, end_reason = NULL,\n"
        "            briefing_tokens = excluded.briefing_tokens,\n"
        "            claude_pid = COALESCE(excluded.claude_pid, sessions.claude_pid),\n"
        "            cwd = COALESCE(sessions.cwd, excluded.cwd),\n"
        "            last_active_at = excluded.last_active_at",
        session_id, project_id, t, tokens, pid, cwd);
}

Result<NudgeState> nudge_state(Database& db, std::string_view session_id) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT turns, ideas_nudged_turn FROM sessions WHERE id = ?1"));
    NV_TRY(st.bind(1, session_id));
    NV_TRY_ASSIGN(bool row, st.step());
    if (!row) return no_rows_error();
    NudgeState s;
    NV_TRY_ASSIGN(s.turns, st.get_int(0));
    NV_TRY_ASSIGN(s.nudged_turn, st.get_opt_int(1));
    return s;
}

// A file that can't be opened, or a line that is not UTF-8 before the mark is found, counts as not
// scheduled.
bool is_scheduled_task(const std::filesystem::path& transcript) {
    std::ifstream in(transcript, std::ios::binary);
    if (!in) return false;
    std::string line;
    for (size_t n = 0; n < SCHEDULED_TASK_LINES && std::getline(in, line); ++n) {
        if (!is_valid_utf8(line)) return false;
        if (line.find("<scheduled-task") != std::string::npos) return true;
    }
    return false;
}

Result<std::optional<std::vector<std::string>>> nudge_check(Database& db, std::string_view session_id,
                                                            int64_t project_id,
                                                            const std::optional<std::string>& transcript_path) {
    using Answer = std::optional<std::vector<std::string>>;
    NV_TRY_ASSIGN(auto root, db.query_text("SELECT root FROM projects WHERE id = ?1", project_id));
    if (!root) return no_rows_error();
    // Sessions run inside the data folder are Noverra's own work, not the user's.
    if (path_is_within(*root, data_dir())) return Answer{};
    NV_TRY_ASSIGN(bool chat_removed, is_chat_removed(db, session_id));
    if (chat_removed) return Answer{};
    NV_TRY_ASSIGN(bool project_removed, is_project_hidden(db, project_id));
    if (project_removed) return Answer{};

    NV_TRY_ASSIGN(NudgeState state, nudge_state(db, session_id));
    bool big = false;
    if (transcript_path) {
        std::error_code ec;
        auto size = std::filesystem::file_size(*transcript_path, ec);
        // A size that can't be read counts as small, leaving only the turn count to decide.
        big = !ec && size >= NUDGE_BIG_TRANSCRIPT_BYTES;
    }
    if (state.nudged_turn) {
        // Reminded at turn 6, a chat is due again at turn 31, since 30 - 6 = 24 is not yet more
        // than 24. NUDGE_NEVER makes the difference negative, so such a chat stays silent.
        if (state.turns - *state.nudged_turn <= NUDGE_REPEAT_AFTER_TURNS) return Answer{};
    } else if (state.turns < NUDGE_FIRST_TURN && !big) {
        return Answer{};
    }

    NV_TRY_ASSIGN(auto ideas, chat_memories(db, session_id));
    if (ideas.size() >= NUDGE_MAX_IDEAS) return Answer{};

    // Checked only ahead of a first reminder, so the transcript is not reopened on every stop.
    if (!state.nudged_turn && transcript_path && is_scheduled_task(*transcript_path)) {
        NV_TRY(db.execute("UPDATE sessions SET ideas_nudged_turn = ?1 WHERE id = ?2", NUDGE_NEVER, session_id));
        return Answer{};
    }
    // Marked at the current turn, so the wait restarts even if Claude then saves nothing.
    NV_TRY(db.execute("UPDATE sessions SET ideas_nudged_turn = ?1 WHERE id = ?2", state.turns, session_id));
    NV_TRY(log_event(db, "ideas_nudge",
                     EventFields{.project_id = project_id,
                                 .session_id = std::string(session_id),
                                 .detail = "turn=" + std::to_string(state.turns)}));
    std::vector<std::string> names;
    for (auto& m : ideas) names.push_back(std::move(m.name));
    // An empty list still means a reminder is due; only an empty optional means none.
    return Answer{std::move(names)};
}

}  // namespace noverra::cli
