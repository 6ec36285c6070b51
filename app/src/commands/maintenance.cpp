// Placeholder bodies: each answers that its command is not available yet.
#include "commands/bodies.hpp"

namespace noverra::app {

Result<Json> cmd_remove_chat(CommandContext&, const Args&) { return Error("remove_chat: not available yet"); }
Result<Json> cmd_restore_chat(CommandContext&, const Args&) { return Error("restore_chat: not available yet"); }
Result<Json> cmd_remove_project(CommandContext&, const Args&) { return Error("remove_project: not available yet"); }
Result<Json> cmd_restore_project(CommandContext&, const Args&) { return Error("restore_project: not available yet"); }
Result<Json> cmd_preview_remove_chat(CommandContext&, const Args&) { return Error("preview_remove_chat: not available yet"); }
Result<Json> cmd_preview_remove_project(CommandContext&, const Args&) { return Error("preview_remove_project: not available yet"); }
Result<Json> cmd_removed(CommandContext&, const Args&) { return Error("removed: not available yet"); }
Result<Json> cmd_rename_project(CommandContext&, const Args&) { return Error("rename_project: not available yet"); }
Result<Json> cmd_set_project_topics(CommandContext&, const Args&) { return Error("set_project_topics: not available yet"); }
Result<Json> cmd_set_project_private(CommandContext&, const Args&) { return Error("set_project_private: not available yet"); }
Result<Json> cmd_dismiss_suggestion(CommandContext&, const Args&) { return Error("dismiss_suggestion: not available yet"); }
Result<Json> cmd_link_projects(CommandContext&, const Args&) { return Error("link_projects: not available yet"); }
Result<Json> cmd_unlink_projects(CommandContext&, const Args&) { return Error("unlink_projects: not available yet"); }
Result<Json> cmd_leave_group(CommandContext&, const Args&) { return Error("leave_group: not available yet"); }
Result<Json> cmd_rename_group(CommandContext&, const Args&) { return Error("rename_group: not available yet"); }
Result<Json> cmd_get_settings(CommandContext&, const Args&) { return Error("get_settings: not available yet"); }
Result<Json> cmd_save_settings(CommandContext&, const Args&) { return Error("save_settings: not available yet"); }
Result<Json> cmd_onboarding_done(CommandContext&, const Args&) { return Error("onboarding_done: not available yet"); }
Result<Json> cmd_finish_onboarding(CommandContext&, const Args&) { return Error("finish_onboarding: not available yet"); }
Result<Json> cmd_tour_done(CommandContext&, const Args&) { return Error("tour_done: not available yet"); }
Result<Json> cmd_finish_tour(CommandContext&, const Args&) { return Error("finish_tour: not available yet"); }
Result<Json> cmd_change_marker(CommandContext&, const Args&) { return Error("change_marker: not available yet"); }
Result<Json> cmd_refresh_import(CommandContext&, const Args&) { return Error("refresh_import: not available yet"); }
Result<Json> cmd_app_info(CommandContext&, const Args&) { return Error("app_info: not available yet"); }

}  // namespace noverra::app
