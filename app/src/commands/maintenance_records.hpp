// Store reads shared by the maintenance commands: the idea counts of a removal
// preview, the rows of the removed projects and chats, and the interface's
// settings record with its defaults. All of them only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "noverra/error.hpp"
#include "noverra/sqlite.hpp"
#include "state/state.hpp"

namespace noverra::app {

// ---------------------------------------------------------------------------
// Removal previews

// What a removal would take along, counted by `count_memories_by` with one of the
// conditions below.
inline constexpr std::string_view REMOVAL_ACCEPTED = "status IN ('reviewed', 'pinned') AND scope != 'global'";
inline constexpr std::string_view REMOVAL_PROPOSED = "status = 'new' AND scope != 'global'";
inline constexpr std::string_view REMOVAL_GLOBAL = "status != 'archived' AND scope = 'global'";

// The chat or project a count is about: `origin_session` with a chat id, or
// `project_id` with a project id.
using CountValue = std::variant<int64_t, std::string>;

// SELECT COUNT(*) FROM memories WHERE <column> = ?1 AND <condition>, the value
// bound to ?1. Column and condition are texts of the program, never input.
Result<int64_t> count_memories_by(Database& db, std::string_view column, const CountValue& value,
                                  std::string_view condition);

// ---------------------------------------------------------------------------
// Removed projects and chats

struct RemovedProject {
    int64_t id = 0;
    std::string name;
    std::string root;
    std::string removed_at;  // the project's hidden_at
    int64_t chats = 0;       // its chats that are not removed themselves
    int64_t ideas = 0;       // hidden ideas a restore of the project brings back
};

struct RemovedChat {
    std::string id;
    std::string title;  // display title (chat_title)
    std::optional<int64_t> project_id;
    std::optional<std::string> project_name;
    std::string removed_at;  // the chat's hidden_at
    int64_t ideas = 0;       // its hidden ideas
};

// Every removed project, most recently removed first; its `ideas` leave out the
// hidden ideas whose own chat is removed too (a restore of the project keeps those).
Result<std::vector<RemovedProject>> removed_projects(Database& db);
// Every removed chat whose project is not removed (or that has none), most
// recently removed first; a chat of a removed project goes with that project.
Result<std::vector<RemovedChat>> removed_chats(Database& db);

Json to_json(const RemovedProject& p);
Json to_json(const RemovedChat& c);

// ---------------------------------------------------------------------------
// Settings record

struct Settings {
    uint64_t briefing_chars = 6000;
    std::string language = "auto";
    bool auto_ideas = true;
    bool catch_up_ideas = false;
    std::optional<std::string> ideas_since;
};

// The record with its defaults; only a failed read of `language` fails it, a
// failed read of the other keys gives their default.
Result<Settings> read_settings(Database& db);

// {"briefing_chars", "language", "auto_ideas", "catch_up_ideas", "ideas_since"}.
Json to_json(const Settings& s);

}  // namespace noverra::app
