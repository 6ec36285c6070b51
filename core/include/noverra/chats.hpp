// Chats (Claude Code sessions): which past chats still wait for ideas, and the
// title under which a chat is shown.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noverra/error.hpp"
#include "noverra/sqlite.hpp"

namespace noverra {

// Which chats pending_chats offers.
enum class PendingMode {
    Pending = 0,  // since the setting ideas_since, offered fewer than twice
    All = 1,      // every chat without a live idea
    Asked = 2,    // only chats the user asked ideas for, offered fewer than twice
};

struct PendingChat {
    std::string id;              // Claude Code's session id
    std::string title;           // display title (chat_title)
    std::string project;         // the project's name
    bool is_private = false;     // the project's privacy flag
    std::string last_active_at;  // last activity, else the start time
    uint64_t repeats = 0;        // older chats of the project with the same title folded into this one
    uint64_t size_kb = 0;        // transcript size in bytes / 1024
    bool asked = false;          // the user asked for ideas from this chat
};

struct PendingChats {
    std::vector<PendingChat> chats;  // at most the limit, most recently active first
    uint64_t total = 0;              // how many there are before the limit
};

// The limit that means "all of them".
inline constexpr uint64_t PENDING_NO_LIMIT = std::numeric_limits<uint64_t>::max();

// Chats with a transcript on disk and no live idea, optionally of one project
// (matched by name, ASCII case ignored); repeats with the same title are folded.
Result<PendingChats> pending_chats(Database& db, const std::optional<std::string>& project_name, uint64_t limit,
                                   PendingMode mode);

// The title a chat is shown under: its title, else its first prompt, clipped to one
// line of 80 characters; "Chat " and the id's first eight characters when both are blank.
std::string chat_title(const std::optional<std::string>& title, const std::optional<std::string>& first_prompt,
                       std::string_view id);

// The first non-blank line, trimmed; longer than `max_chars` characters (at least 1)
// it keeps max_chars - 1 of them followed by "…".
std::string clip_first_line(std::string_view text, size_t max_chars);

// The first n characters (Unicode scalar values) of the text.
std::string take_chars(std::string_view text, size_t n);

}  // namespace noverra
