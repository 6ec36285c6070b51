// Claude Code's hooks: the handler of the four events, the recording of chats
// with their idea reminders, and the catch-up of past chats without ideas.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noverra/chats.hpp"
#include "noverra/db.hpp"
#include "noverra/error.hpp"

namespace noverra::cli {

// Answers one hook: reads its JSON object from standard input, prints the answer
// on standard output and any failure on standard error. Never fails.
void hook_main(const std::string& event);

// What makes an idea worth saving; the stop reminder and the catch-up task both say it.
inline constexpr const char* IDEA_SELECTION_RULES =
    "Keep only what the user brought and you could not work out again on your own: corrections they made to you "
    "(\"no, do it this way\"), what they asked for explicitly and how they want it, their preferences and the "
    "decisions they took with their reasons, and context only they know (people, clients, constraints, plans). "
    "Rarely, also a hard-won lesson that took many attempts and that the code and docs don't show. Never what you "
    "could find again quickly by reading the code, the docs or the web, what you did, or the state of the task.";

// ---------------------------------------------------------------------------
// Chat recording and idea reminders

inline constexpr int64_t NUDGE_FIRST_TURN = 6;
inline constexpr int64_t NUDGE_REPEAT_AFTER_TURNS = 24;  // reminded again once more turns than this passed
inline constexpr uintmax_t NUDGE_BIG_TRANSCRIPT_BYTES = 409600;
inline constexpr size_t NUDGE_MAX_IDEAS = 4;
inline constexpr int64_t NUDGE_NEVER = 4611686018427387903;  // 2^62 - 1: a scheduled task
inline constexpr size_t SCHEDULED_TASK_LINES = 60;

// Creates or refreshes the chat's row at session start: briefing size, the
// Claude Code process id (claude_process_id, found by the caller before any
// transaction so that none is held while ps runs), first working directory, last
// activity.
Status record_session_start(Database& db, std::string_view session_id, int64_t project_id, uint64_t briefing_bytes,
                            std::optional<int64_t> claude_pid, const std::optional<std::string>& cwd);
// CLAUDE_PID when it holds a decimal number, else the process that started this
// hook (its parent, or the parent's parent when the parent is a shell).
std::optional<int64_t> claude_process_id();

struct NudgeState {
    int64_t turns = 0;
    std::optional<int64_t> nudged_turn;
};
Result<NudgeState> nudge_state(Database& db, std::string_view session_id);
// True when one of the transcript's first 60 lines holds "<scheduled-task".
bool is_scheduled_task(const std::filesystem::path& transcript);
// None when no reminder is due; else the names of the chat's ideas so far.
Result<std::optional<std::vector<std::string>>> nudge_check(Database& db, std::string_view session_id,
                                                            int64_t project_id,
                                                            const std::optional<std::string>& transcript_path);

// ---------------------------------------------------------------------------
// Catch-up of past chats without ideas

inline constexpr size_t CATCH_UP_MAX_CHATS = 3;
inline constexpr int64_t CATCH_UP_AGAIN_AFTER_SECONDS = 21600;  // a chat is handed out at most every 6 hours
inline constexpr int64_t CATCH_UP_QUIET_SECONDS = 3600;         // chats not asked for rest an hour first

// Chooses up to three past chats for this session's background catch-up and
// marks them as handed out.
Result<std::vector<PendingChat>> catch_up_candidates(Database& db, std::string_view session_id, int64_t project_id);
// The chats still waiting for ideas, asked for or not.
Result<uint64_t> pending_chat_count(Database& db);
// The instructions that hand the chats to a background subagent.
std::string format_catch_up_block(const std::vector<PendingChat>& chats, uint64_t pending);

}  // namespace noverra::cli
