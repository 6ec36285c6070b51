// Placeholder bodies: each answers that its command is not available yet.
#include "commands/bodies.hpp"

namespace noverra::app {

Result<Json> cmd_overview(CommandContext&, const Args&) { return Error("overview: not available yet"); }
Result<Json> cmd_list_memories(CommandContext&, const Args&) { return Error("list_memories: not available yet"); }
Result<Json> cmd_search_ideas(CommandContext&, const Args&) { return Error("search_ideas: not available yet"); }
Result<Json> cmd_related_ideas(CommandContext&, const Args&) { return Error("related_ideas: not available yet"); }
Result<Json> cmd_ideas(CommandContext&, const Args&) { return Error("ideas: not available yet"); }
Result<Json> cmd_inbox(CommandContext&, const Args&) { return Error("inbox: not available yet"); }
Result<Json> cmd_memory_detail(CommandContext&, const Args&) { return Error("memory_detail: not available yet"); }
Result<Json> cmd_project_detail(CommandContext&, const Args&) { return Error("project_detail: not available yet"); }
Result<Json> cmd_project_card(CommandContext&, const Args&) { return Error("project_card: not available yet"); }
Result<Json> cmd_chat_detail(CommandContext&, const Args&) { return Error("chat_detail: not available yet"); }
Result<Json> cmd_recent_chats(CommandContext&, const Args&) { return Error("recent_chats: not available yet"); }
Result<Json> cmd_ask_chat_ideas(CommandContext&, const Args&) { return Error("ask_chat_ideas: not available yet"); }
Result<Json> cmd_mnem_map(CommandContext&, const Args&) { return Error("mnem_map: not available yet"); }

}  // namespace noverra::app
