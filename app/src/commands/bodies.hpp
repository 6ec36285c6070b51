// The bodies of the 71 interface commands, one file per family (commands/<family>.cpp).
// Each reads its arguments with the frame's readers, then does its work.
#pragma once

#include "commands/frame.hpp"

namespace noverra::app {

// ideas.cpp: the idea record, status, editing and sharing commands
Result<Json> cmd_approve(CommandContext& ctx, const Args& args);
// Like the other commands of this family, it runs under Mnem's lock with the shared connection in
// ctx. Failures must come back as an error Result: an exception poisons the lock for the rest of
// the process.
Result<Json> cmd_set_pinned(CommandContext& ctx, const Args& args);
Result<Json> cmd_archive(CommandContext& ctx, const Args& args);
Result<Json> cmd_restore(CommandContext& ctx, const Args& args);
Result<Json> cmd_propose(CommandContext& ctx, const Args& args);
Result<Json> cmd_make_global(CommandContext& ctx, const Args& args);
Result<Json> cmd_create_memory(CommandContext& ctx, const Args& args);
Result<Json> cmd_edit_memory(CommandContext& ctx, const Args& args);
Result<Json> cmd_merge(CommandContext& ctx, const Args& args);
Result<Json> cmd_promote(CommandContext& ctx, const Args& args);
Result<Json> cmd_copy_ideas(CommandContext& ctx, const Args& args);
Result<Json> cmd_delete_idea(CommandContext& ctx, const Args& args);
Result<Json> cmd_share_ideas(CommandContext& ctx, const Args& args);
Result<Json> cmd_share_chat(CommandContext& ctx, const Args& args);
Result<Json> cmd_unshare(CommandContext& ctx, const Args& args);

// views.cpp: the overview, lists, search, inbox, detail, project page, chat panel and map
Result<Json> cmd_overview(CommandContext& ctx, const Args& args);
// The view commands take the same lock as the ones that edit ideas, so a slow view delays them and
// they delay it.
Result<Json> cmd_list_memories(CommandContext& ctx, const Args& args);
Result<Json> cmd_search_ideas(CommandContext& ctx, const Args& args);
Result<Json> cmd_related_ideas(CommandContext& ctx, const Args& args);
Result<Json> cmd_ideas(CommandContext& ctx, const Args& args);
Result<Json> cmd_inbox(CommandContext& ctx, const Args& args);
Result<Json> cmd_memory_detail(CommandContext& ctx, const Args& args);
Result<Json> cmd_project_detail(CommandContext& ctx, const Args& args);
Result<Json> cmd_project_card(CommandContext& ctx, const Args& args);
Result<Json> cmd_chat_detail(CommandContext& ctx, const Args& args);
Result<Json> cmd_recent_chats(CommandContext& ctx, const Args& args);
Result<Json> cmd_ask_chat_ideas(CommandContext& ctx, const Args& args);
Result<Json> cmd_mnem_map(CommandContext& ctx, const Args& args);

// maintenance.cpp: removal and restore, projects, links and groups, settings and onboarding, re-import, change marker, app information
Result<Json> cmd_remove_chat(CommandContext& ctx, const Args& args);
Result<Json> cmd_restore_chat(CommandContext& ctx, const Args& args);
Result<Json> cmd_remove_project(CommandContext& ctx, const Args& args);
Result<Json> cmd_restore_project(CommandContext& ctx, const Args& args);
Result<Json> cmd_preview_remove_chat(CommandContext& ctx, const Args& args);
// Its command name, preview_remove_project, has 22 characters and is the longest in the table; the
// dispatcher's MAX_NAME has to match it.
Result<Json> cmd_preview_remove_project(CommandContext& ctx, const Args& args);
Result<Json> cmd_removed(CommandContext& ctx, const Args& args);
Result<Json> cmd_rename_project(CommandContext& ctx, const Args& args);
Result<Json> cmd_set_project_topics(CommandContext& ctx, const Args& args);
Result<Json> cmd_set_project_private(CommandContext& ctx, const Args& args);
Result<Json> cmd_dismiss_suggestion(CommandContext& ctx, const Args& args);
Result<Json> cmd_link_projects(CommandContext& ctx, const Args& args);
Result<Json> cmd_unlink_projects(CommandContext& ctx, const Args& args);
Result<Json> cmd_leave_group(CommandContext& ctx, const Args& args);
Result<Json> cmd_rename_group(CommandContext& ctx, const Args& args);
Result<Json> cmd_get_settings(CommandContext& ctx, const Args& args);
Result<Json> cmd_save_settings(CommandContext& ctx, const Args& args);
Result<Json> cmd_onboarding_done(CommandContext& ctx, const Args& args);
Result<Json> cmd_finish_onboarding(CommandContext& ctx, const Args& args);
Result<Json> cmd_tour_done(CommandContext& ctx, const Args& args);
Result<Json> cmd_finish_tour(CommandContext& ctx, const Args& args);
Result<Json> cmd_change_marker(CommandContext& ctx, const Args& args);
// Holds Mnem's lock for its whole body, so the other shared-connection commands wait until it
// returns.
Result<Json> cmd_refresh_import(CommandContext& ctx, const Args& args);
// Runs inline: it gets no database pointer in ctx and does not wait for Mnem's lock.
Result<Json> cmd_app_info(CommandContext& ctx, const Args& args);

// usage.cpp: token usage
Result<Json> cmd_usage_report(CommandContext& ctx, const Args& args);
// Both usage commands run on the blocking pool with a null database pointer in ctx, so they cannot
// rely on the shared connection.
Result<Json> cmd_usage_refresh(CommandContext& ctx, const Args& args);

// integration.cpp: the Claude Code plugin and tool permission
Result<Json> cmd_integration_status(CommandContext& ctx, const Args& args);
// Runs on the blocking pool, without Mnem's lock and without a database in ctx.
Result<Json> cmd_install_integration(CommandContext& ctx, const Args& args);
Result<Json> cmd_uninstall_integration(CommandContext& ctx, const Args& args);
// Classed inline, unlike its neighbours, so it is posted to the tasks pool and should not block
// for long.
Result<Json> cmd_set_tools_allowed(CommandContext& ctx, const Args& args);

// updates.cpp: update status, check and install
Result<Json> cmd_update_status(CommandContext& ctx, const Args& args);
// The update commands are posted to the tasks pool and get no database pointer in ctx.
Result<Json> cmd_check_updates(CommandContext& ctx, const Args& args);
Result<Json> cmd_install_update(CommandContext& ctx, const Args& args);

// cloud.cpp: cloud sync
Result<Json> cmd_cloud_status(CommandContext& ctx, const Args& args);
// Opens no connection itself: it hands the data folder's path to sign_in_start and answers with
// the prompt to show.
Result<Json> cmd_cloud_sign_in(CommandContext& ctx, const Args& args);
// Answers a bare true or false. False is a normal answer, not an error: the sign-in is not
// complete yet.
Result<Json> cmd_cloud_sign_in_poll(CommandContext& ctx, const Args& args);
Result<Json> cmd_cloud_sign_out(CommandContext& ctx, const Args& args);
// Reads the optional "code" before opening the database, so a wrong argument fails first. Answers
// with the new status.
Result<Json> cmd_cloud_enable(CommandContext& ctx, const Args& args);
Result<Json> cmd_cloud_disable(CommandContext& ctx, const Args& args);
// Answers only when the sync has ended, with its report; the blocking pool's thread is held until
// then.
Result<Json> cmd_cloud_sync_now(CommandContext& ctx, const Args& args);
Result<Json> cmd_cloud_recovery_code(CommandContext& ctx, const Args& args);
// Calls the service first and clears local progress and key only after that succeeds. Each step
// returns at its first error, so the order must stay: clearing first would lose the local key even
// when the service cannot be reached.
Result<Json> cmd_cloud_reset(CommandContext& ctx, const Args& args);
Result<Json> cmd_cloud_delete_account(CommandContext& ctx, const Args& args);

}  // namespace noverra::app
