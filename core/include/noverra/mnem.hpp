// The logic behind Claude's memory tools: which ideas a chat may see, saving,
// updating, archiving and reading ideas, the search from one project's point of
// view, and the pages of a past chat.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "noverra/db.hpp"
#include "noverra/error.hpp"
#include "noverra/sqlite.hpp"

namespace noverra {

// What one tool call works against.
struct ToolContext {
    std::optional<Project> project;
    std::optional<std::string> session;  // the current chat's id
    Database& db;                        // borrowed from the server
};

// ---------------------------------------------------------------------------
// Search

struct SearchRequest {
    std::string query = {};
    std::string within = "all";
    std::optional<std::string> type = {};
    uint64_t limit = 10;
    bool include_proposed = false;
};

struct SearchHit {
    Memory memory;
    std::optional<std::string> snippet;  // only when words were searched
};

inline constexpr uint64_t SEARCH_MAX_LIMIT = 50;

// `snippets` false leaves every hit without an excerpt, for callers that never
// show one (the excerpt is the costly part of a search that matches many ideas).
Result<std::vector<SearchHit>> search_memories(const ToolContext& ctx, const SearchRequest& req,
                                               bool snippets = true);
// "global", "topic:{}" or "project:{}".
std::string scope_label(const Memory& m);

// ---------------------------------------------------------------------------
// Idea tools

struct SaveRequest {
    std::string name;
    std::string description;
    std::string body;
    std::string type;
    std::string scope;
    std::optional<std::string> topic;
    bool asked = false;
};

struct SaveOutcome {
    Memory memory;
    std::vector<Memory> similar;
};

inline constexpr size_t SIMILAR_MAX = 3;

// The idea with that id unless it belongs to a private project other than the context's.
Result<Memory> get_visible_memory(const ToolContext& ctx, std::string_view id);
// Counts one use; returns the idea as read before the count.
Result<Memory> mark_memory_used(const ToolContext& ctx, std::string_view id);
Result<SaveOutcome> save_memory(const ToolContext& ctx, const SaveRequest& req);
// Claude's edit of an idea: only the fields given change; the old text is kept as a version.
Result<Memory> update_memory(const ToolContext& ctx, std::string_view id, const Edit& req);
// Archives the idea; returns it as read before.
Result<Memory> forget_memory(const ToolContext& ctx, std::string_view id, const std::optional<std::string>& reason);
// Checks type and scope for the context's project; gives the topic to store.
Result<std::optional<std::string>> validate_scope(const ToolContext& ctx, std::string_view type,
                                                  std::string_view scope, const std::optional<std::string>& topic);
// The chat's project id (none when the chat has no project); an unknown chat is an error.
Result<std::optional<int64_t>> session_project(Database& db, std::string_view chat_id);

std::set<std::string> similarity_words(std::string_view text);
std::vector<Memory> find_similar_memories(const std::vector<SearchHit>& hits, std::string_view new_id,
                                          const std::set<std::string>& new_words, size_t max);

// ---------------------------------------------------------------------------
// Past chats

inline constexpr size_t CHAT_PAGE_BYTES = 30000;

struct ChatPage {
    std::string text;
    uint64_t pages = 1;
};

Result<std::string> chat_transcript_path(Database& db, std::string_view chat_id);
// The page (1-based; beyond the end gives the last) of the chat as plain conversation.
Result<ChatPage> read_chat_page(const std::string& path, uint64_t page);

}  // namespace noverra
