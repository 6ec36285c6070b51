// Removal and restore of chats and projects. Removal is soft: the row keeps a
// removal time, and the live, non-global ideas that came from it are archived with
// their former status kept in hidden_status, so that a restore gives them back as
// they were. Each change runs in the savepoint "removed": on its own it is a
// transaction, inside a caller's transaction it is a nested unit.
#pragma once

#include <cstdint>
#include <string_view>

#include "noverra/error.hpp"
#include "noverra/sqlite.hpp"

namespace noverra {

// Removes a chat and archives its ideas; "chat {} not found" for an unknown id.
Status hide_chat(Database& db, std::string_view chat_id);
// Restores a chat and gives back its ideas whose project is not removed.
Status unhide_chat(Database& db, std::string_view chat_id);
// Removes a project and archives its ideas; an unknown id fails as get_project does.
Status hide_project(Database& db, int64_t project_id);
// Restores a project and gives back its ideas whose chat is not removed.
Status unhide_project(Database& db, int64_t project_id);

// True when the chat is removed; false also for an unknown id.
Result<bool> is_chat_removed(Database& db, std::string_view chat_id);
// True when the project is removed; false also for an unknown id.
Result<bool> is_project_hidden(Database& db, int64_t project_id);

}  // namespace noverra
