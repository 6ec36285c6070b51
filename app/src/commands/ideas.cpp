// Placeholder bodies: each answers that its command is not available yet.
#include "commands/bodies.hpp"

namespace noverra::app {

Result<Json> cmd_approve(CommandContext&, const Args&) { return Error("approve: not available yet"); }
Result<Json> cmd_set_pinned(CommandContext&, const Args&) { return Error("set_pinned: not available yet"); }
Result<Json> cmd_archive(CommandContext&, const Args&) { return Error("archive: not available yet"); }
Result<Json> cmd_restore(CommandContext&, const Args&) { return Error("restore: not available yet"); }
Result<Json> cmd_propose(CommandContext&, const Args&) { return Error("propose: not available yet"); }
Result<Json> cmd_make_global(CommandContext&, const Args&) { return Error("make_global: not available yet"); }
Result<Json> cmd_create_memory(CommandContext&, const Args&) { return Error("create_memory: not available yet"); }
Result<Json> cmd_edit_memory(CommandContext&, const Args&) { return Error("edit_memory: not available yet"); }
Result<Json> cmd_merge(CommandContext&, const Args&) { return Error("merge: not available yet"); }
Result<Json> cmd_promote(CommandContext&, const Args&) { return Error("promote: not available yet"); }
Result<Json> cmd_copy_ideas(CommandContext&, const Args&) { return Error("copy_ideas: not available yet"); }
Result<Json> cmd_delete_idea(CommandContext&, const Args&) { return Error("delete_idea: not available yet"); }
Result<Json> cmd_share_ideas(CommandContext&, const Args&) { return Error("share_ideas: not available yet"); }
Result<Json> cmd_share_chat(CommandContext&, const Args&) { return Error("share_chat: not available yet"); }
Result<Json> cmd_unshare(CommandContext&, const Args&) { return Error("unshare: not available yet"); }

}  // namespace noverra::app
