// The MCP server of one Claude Code session: newline-delimited JSON-RPC 2.0 on
// standard input and output, the tool table Claude reads, and the tool calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "noverra/db.hpp"
#include "noverra/error.hpp"
#include "noverra/sqlite.hpp"

namespace noverra {

inline constexpr const char* MCP_SERVER_NAME = "noverra";
inline constexpr const char* MCP_SERVER_VERSION = "0.6.10";
inline constexpr const char* MCP_DEFAULT_PROTOCOL = "2025-06-18";
// How much of mnem.db the server's connection reads through a memory map.
inline constexpr int64_t MCP_MMAP_BYTES = int64_t{1} << 30;
// Nesting deeper than this is refused by the line reader: every reply echoes
// values back, and writing them must not exhaust the stack.
inline constexpr int MCP_MAX_JSON_DEPTH = 128;

// The state of one `noverra mcp` process.
struct McpContext {
    std::filesystem::path project_dir;  // the session's directory as obtained, not its git root
    Database db;
};

// Reads requests from `in_fd` and writes replies to `out_fd` until the input ends.
Status mcp_serve(McpContext& ctx, int in_fd = 0, int out_fd = 1);

// What one input line produced: a reply line to write (without its newline) or none.
std::optional<std::string> mcp_handle_line(McpContext& ctx, std::string_view line);

// The reply to one request, or none when none is due (not an object, no "id").
std::optional<nlohmann::json> mcp_handle_request(McpContext& ctx, const nlohmann::json& request);

// The text `initialize` hands Claude; depends on the setting auto_ideas.
std::string server_instructions(Database& db);

// The nine tools as `tools/list` returns them.
nlohmann::json mcp_tool_definitions();

// A required text argument: the member must exist and be a JSON string.
Result<std::string> tool_arg_str(const nlohmann::json& args, std::string_view name);
// An optional text argument: a JSON string member, else none.
std::optional<std::string> tool_arg_opt_str(const nlohmann::json& args, std::string_view name);
// An optional count: a JSON integer from 0 up, else none.
std::optional<uint64_t> tool_arg_count(const nlohmann::json& args, std::string_view name);
// An optional flag: a JSON boolean member, else false.
bool tool_arg_flag(const nlohmann::json& args, std::string_view name);

// Runs one tool against the store and returns the text Claude reads.
Result<std::string> mcp_call_tool(McpContext& ctx, std::string_view name, const nlohmann::json& args);

// The chat a tool call belongs to: by CLAUDE_PID, else CLAUDE_CODE_SESSION_ID,
// else the project's newest open chat that got a briefing.
Result<std::optional<std::string>> resolve_current_chat(Database& db, int64_t project_id);

// One line naming an idea in tool texts ("- name (id) [type, where]: description\n").
std::string memory_line(const Memory& m, const Project* current);
// The text of mnem_get; `use_count` is shown plus one (this read).
std::string memory_full_text(const Memory& m);

}  // namespace noverra
