// The dispatcher: matches a command name by its length and bytes, then runs the
// command's frame on the runtime: the state of its class, the body, one answer.
#include <array>
#include <cstring>
#include <exception>

#include "commands/answer_text.hpp"
#include "commands/bodies.hpp"
#include "commands/frame.hpp"
#include "state/runtime.hpp"

namespace noverra::app {

namespace {

using E = ExecClass;

// The shortest and the longest command name: any other length matches nothing.
constexpr size_t MIN_NAME = 5;
// The length of "preview_remove_project". It also sizes the array in ByLength, so a longer name
// needs this raised first, or the index there runs past the end.
constexpr size_t MAX_NAME = 22;

}  // namespace

// Built once, on the first call, and never changed afterwards. The lookup lists and the posted
// tasks keep pointers and references to its entries, so the vector must not grow or move. The
// class given here decides the pool, the lock and whether the body gets a database.
const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = {
        // ideas
        {"approve", E::SharedConnection, cmd_approve},
        {"set_pinned", E::SharedConnection, cmd_set_pinned},
        {"archive", E::SharedConnection, cmd_archive},
        {"restore", E::SharedConnection, cmd_restore},
        {"propose", E::SharedConnection, cmd_propose},
        {"make_global", E::SharedConnection, cmd_make_global},
        {"create_memory", E::SharedConnection, cmd_create_memory},
        {"edit_memory", E::SharedConnection, cmd_edit_memory},
        {"merge", E::SharedConnection, cmd_merge},
        {"promote", E::SharedConnection, cmd_promote},
        {"copy_ideas", E::SharedConnection, cmd_copy_ideas},
        {"delete_idea", E::SharedConnection, cmd_delete_idea},
        {"share_ideas", E::SharedConnection, cmd_share_ideas},
        {"share_chat", E::SharedConnection, cmd_share_chat},
        {"unshare", E::SharedConnection, cmd_unshare},
        // views
        {"overview", E::SharedConnection, cmd_overview},
        {"list_memories", E::SharedConnection, cmd_list_memories},
        {"search_ideas", E::SharedConnection, cmd_search_ideas},
        {"related_ideas", E::SharedConnection, cmd_related_ideas},
        {"ideas", E::SharedConnection, cmd_ideas},
        {"inbox", E::SharedConnection, cmd_inbox},
        {"memory_detail", E::SharedConnection, cmd_memory_detail},
        {"project_detail", E::SharedConnection, cmd_project_detail},
        {"project_card", E::SharedConnection, cmd_project_card},
        {"chat_detail", E::SharedConnection, cmd_chat_detail},
        {"recent_chats", E::SharedConnection, cmd_recent_chats},
        {"ask_chat_ideas", E::SharedConnection, cmd_ask_chat_ideas},
        {"mnem_map", E::SharedConnection, cmd_mnem_map},
        // maintenance
        {"remove_chat", E::SharedConnection, cmd_remove_chat},
        {"restore_chat", E::SharedConnection, cmd_restore_chat},
        {"remove_project", E::SharedConnection, cmd_remove_project},
        {"restore_project", E::SharedConnection, cmd_restore_project},
        {"preview_remove_chat", E::SharedConnection, cmd_preview_remove_chat},
        {"preview_remove_project", E::SharedConnection, cmd_preview_remove_project},
        {"removed", E::SharedConnection, cmd_removed},
        {"rename_project", E::SharedConnection, cmd_rename_project},
        {"set_project_topics", E::SharedConnection, cmd_set_project_topics},
        {"set_project_private", E::SharedConnection, cmd_set_project_private},
        {"dismiss_suggestion", E::SharedConnection, cmd_dismiss_suggestion},
        {"link_projects", E::SharedConnection, cmd_link_projects},
        {"unlink_projects", E::SharedConnection, cmd_unlink_projects},
        {"leave_group", E::SharedConnection, cmd_leave_group},
        {"rename_group", E::SharedConnection, cmd_rename_group},
        {"get_settings", E::SharedConnection, cmd_get_settings},
        {"save_settings", E::SharedConnection, cmd_save_settings},
        {"onboarding_done", E::SharedConnection, cmd_onboarding_done},
        {"finish_onboarding", E::SharedConnection, cmd_finish_onboarding},
        {"tour_done", E::SharedConnection, cmd_tour_done},
        {"finish_tour", E::SharedConnection, cmd_finish_tour},
        {"change_marker", E::SharedConnection, cmd_change_marker},
        {"refresh_import", E::SharedConnection, cmd_refresh_import},
        {"app_info", E::Inline, cmd_app_info},
        // usage
        {"usage_report", E::OwnConnection, cmd_usage_report},
        {"usage_refresh", E::OwnConnection, cmd_usage_refresh},
        // integration
        {"integration_status", E::Blocking, cmd_integration_status},
        {"install_integration", E::Blocking, cmd_install_integration},
        {"uninstall_integration", E::Blocking, cmd_uninstall_integration},
        {"set_tools_allowed", E::Inline, cmd_set_tools_allowed},
        // updates
        {"update_status", E::Updates, cmd_update_status},
        {"check_updates", E::Updates, cmd_check_updates},
        {"install_update", E::Updates, cmd_install_update},
        // cloud
        {"cloud_status", E::OwnConnection, cmd_cloud_status},
        {"cloud_sign_in", E::OwnConnection, cmd_cloud_sign_in},
        {"cloud_sign_in_poll", E::OwnConnection, cmd_cloud_sign_in_poll},
        {"cloud_sign_out", E::OwnConnection, cmd_cloud_sign_out},
        {"cloud_enable", E::OwnConnection, cmd_cloud_enable},
        {"cloud_disable", E::OwnConnection, cmd_cloud_disable},
        {"cloud_sync_now", E::OwnConnection, cmd_cloud_sync_now},
        {"cloud_recovery_code", E::OwnConnection, cmd_cloud_recovery_code},
        {"cloud_reset", E::OwnConnection, cmd_cloud_reset},
        {"cloud_delete_account", E::OwnConnection, cmd_cloud_delete_account},
    };
    return table;
}

namespace {

// The table's entries grouped by name length, so a name is compared only with
// the names of its own length.
struct ByLength {
    // Indexed directly by name length, hence one slot more than MAX_NAME; the slots below MIN_NAME
    // stay empty.
    std::array<std::vector<const CommandSpec*>, MAX_NAME + 1> lists;
    ByLength() {
        for (const auto& spec : command_table()) lists[spec.name.size()].push_back(&spec);
    }
};

// With "merge" and "disk full" this gives "command merge ended abnormally: disk full". A null or
// empty what leaves out the colon and what follows it.
std::string abnormal_end_text(std::string_view name, const char* what) {
    std::string text = "command " + std::string(name) + " ended abnormally";
    if (what != nullptr && *what != '\0') text += std::string(": ") + what;
    return text;
}

// A failed Result becomes its error text with ok false; a value is serialized here, which for
// large answers is a real part of the work.
Answer to_answer(Result<Json> r) {
    if (!r) return {false, error_text(r.error())};
    return {true, answer_text(*r)};
}

// Runs the body of an own-connection, blocking, inline or updates command: a body
// that throws answers a text saying so, and nothing else is affected.
Answer run_unlocked(AppState& app, const CommandSpec& spec, const Json& args) {
    // The null database pointer is the contract for these classes: a body that needs the store has
    // to open its own connection.
    CommandContext ctx{app, nullptr};
    Args a{spec.name, args};
    try {
        // Serializing inside the try means that an exception from writing the answer also becomes
        // an answer, so the caller still gets its reply.
        return to_answer(spec.body(ctx, a));
    } catch (const std::exception& e) {
        return {false, abnormal_end_text(spec.name, e.what())};
    } catch (...) {
        return {false, abnormal_end_text(spec.name, nullptr)};
    }
}

// Runs a shared-connection body under Mnem's lock. A body that throws while
// holding the lock may have left the connection half way through a change, so the
// lock is poisoned: no later body of this class runs for the rest of the process.
// The lock is released before the result is serialized.
Answer run_locked(AppState& app, const CommandSpec& spec, const Json& args) {
    // Declared outside the try on purpose: when the body throws, the lock is still held in the
    // handlers, so the flag is set before the next waiting command can get in.
    std::unique_lock lk(app.mnem.lock);
    // Checked only once the lock is held. A command that was already waiting when another body
    // threw would otherwise have read the flag too early and run on the damaged connection.
    if (app.mnem.poisoned.load()) return {false, std::string(POISONED_TEXT)};
    CommandContext ctx{app, &app.mnem.db};
    Args a{spec.name, args};
    try {
        // An error returned in the Result does not poison anything; only an exception does.
        Result<Json> result = spec.body(ctx, a);
        lk.unlock();
        return to_answer(std::move(result));
    } catch (const std::exception& e) {
        app.mnem.poisoned.store(true);
        return {false, abnormal_end_text(spec.name, e.what())};
    } catch (...) {
        app.mnem.poisoned.store(true);
        return {false, abnormal_end_text(spec.name, nullptr)};
    }
}

}  // namespace

// Runs on the calling thread and returns when the answer is ready. Only shared-connection commands
// take Mnem's lock.
Answer run_frame(AppState& app, const CommandSpec& spec, const Json& args) {
    if (spec.exec == ExecClass::SharedConnection) return run_locked(app, spec, args);
    return run_unlocked(app, spec, args);
}

// Posts the command and returns at once; reply later runs on a pool thread. app and spec are
// captured by reference, so both must outlive the task: specs from command_table do, and the
// caller must see to app.
void dispatch_spec(AppState& app, const CommandSpec& spec, Json args, Reply reply) {
    // Own-connection and blocking bodies may wait long on disk or network, so they go to the
    // blocking pool. Inline, updates and shared-connection commands share the tasks pool; inline
    // does not mean the caller's thread.
    bool pooled = spec.exec == ExecClass::OwnConnection || spec.exec == ExecClass::Blocking;
    ThreadPool& pool = pooled ? app.runtime->blocking : app.runtime->tasks;
    pool.post([&app, &spec, args = std::move(args), reply = std::move(reply)] { reply(run_frame(app, spec, args)); });
}

// Returns a pointer into the static table, valid for the rest of the process, or null for an
// unknown name. "inbox" is compared with merge and ideas, the other names of five characters,
// before it matches. If a name stood in the table twice, the earlier entry would win.
const CommandSpec* find_command(std::string_view name) {
    // Besides saving work, this keeps the index into lists within bounds, since the name may come
    // straight from a request.
    if (name.size() < MIN_NAME || name.size() > MAX_NAME) return nullptr;
    static const ByLength by_length;
    for (const CommandSpec* spec : by_length.lists[name.size()])
        if (std::memcmp(spec->name.data(), name.data(), name.size()) == 0) return spec;
    return nullptr;
}

// False means the name is unknown and reply will never be called, so the caller has to answer by
// itself. True means only that the command was posted, not that it succeeded.
bool dispatch_command(AppState& app, std::string_view name, Json args, Reply reply) {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr) return false;
    dispatch_spec(app, *spec, std::move(args), std::move(reply));
    return true;
}

// The synchronous counterpart of dispatch_command: no pool is involved, and the body runs on the
// caller's thread. An unknown name comes back as a failed Answer instead of false. Calling it from
// inside a shared-connection body for another such command would wait on a lock that its own
// thread already holds.
Answer invoke_now(AppState& app, std::string_view name, const Json& args) {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr) return {false, not_found_text(name)};
    return run_frame(app, *spec, args);
}

}  // namespace noverra::app
