// The commands that change ideas: review (accept, pin, discard, restore, propose,
// make global), editing (create, edit, merge, promote, copy, delete) and sharing.
// Each answers with the idea as read back after the change. Every change that
// writes more than one row runs in one write transaction, so a refusal or a
// failing step in the middle leaves the store as it was.
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "commands/bodies.hpp"
#include "commands/records.hpp"
#include "noverra/db.hpp"
#include "noverra/mnem.hpp"
#include "noverra/text.hpp"

namespace noverra::app {

namespace {

// The status change of the review commands, with its event, as one commit.
Result<Json> change_status(CommandContext& ctx, const Args& args, std::string_view status, std::string_view kind) {
    NV_TRY_ASSIGN(std::string id, arg_text(args, "id"));
    // The frame sets `db` only for the shared-connection class, so a command using it must be
    // listed in the table with that class.
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(Memory m, in_write_transaction(db, [&] { return set_memory_status(db, id, status, kind); }));
    return idea_record(m);
}

// The six optional text fields of an `edit` argument; absent and null mean "not given".
Result<Edit> arg_edit(const Args& args) {
    NV_TRY_ASSIGN(const Json* rec, arg_record(args, "edit"));
    if (!rec->is_object()) return arg_error(args, "edit", "expected an object");
    Edit e;
    // Pairs each JSON key with the field it fills. The pointers lead into `e`, and keys outside
    // this table are ignored without an error, so a new field needs a row here.
    const std::pair<const char*, std::optional<std::string>*> fields[] = {
        {"name", &e.name}, {"description", &e.description}, {"body", &e.body},
        {"type", &e.type}, {"scope", &e.scope},             {"topic", &e.topic},
    };
    for (const auto& [key, slot] : fields) {
        auto it = rec->find(key);
        // The slot stays empty for null, so null cannot be used to clear a field. An empty text
        // does fill the slot.
        if (it == rec->end() || it->is_null()) continue;
        if (!it->is_string()) return arg_error(args, "edit", std::string("field ") + key + " must be a string or null");
        *slot = it->get<std::string>();
    }
    return e;
}

// The `shares` argument of unshare, read whole before anything is deleted.
Result<std::vector<MemoryShare>> arg_shares(const Args& args) {
    NV_TRY_ASSIGN(const Json* rec, arg_record(args, "shares"));
    // An empty array passes and gives an empty list, with which unshare deletes nothing.
    if (!rec->is_array()) return arg_error(args, "shares", "expected an array of shares");
    std::vector<MemoryShare> shares;
    shares.reserve(rec->size());
    for (const Json& item : *rec) {
        // One malformed share refuses the whole list.
        if (!item.is_object()) return arg_error(args, "shares", "each share must be an object");
        auto memory = item.find("memory_id");
        auto project = item.find("project_id");
        // Both lookups are tested against the end before either iterator is read.
        if (memory == item.end()) return arg_error(args, "shares", "a share lacks memory_id");
        if (project == item.end()) return arg_error(args, "shares", "a share lacks project_id");
        if (!memory->is_string()) return arg_error(args, "shares", "memory_id must be a string");
        // An unsigned value above the signed range is no project id either.
        if (!project->is_number_integer() || (project->is_number_unsigned() && project->get<uint64_t>() > INT64_MAX))
            return arg_error(args, "shares", "project_id must be a 64-bit integer");
        // The range test above keeps this conversion from wrapping: 9223372036854775808 has
        // already been refused.
        shares.push_back(MemoryShare{memory->get<std::string>(), project->get<int64_t>()});
    }
    return shares;
}

// Two ideas whose names give the same key count as one idea when copying.
std::string copy_key(std::string_view name) { return to_lower_full(trim_unicode(name)); }

// The copies of one copy_ideas call; runs inside its transaction.
Result<std::vector<Memory>> copy_into(Database& db, const std::vector<std::string>& ids, int64_t target) {
    // Called only for its failure: an unknown target is refused before any idea is read or copied.
    NV_TRY(get_project(db, target));
    MemoryFilter live;
    live.project_id = target;
    live.limit = MEMORY_LIST_MAX_LIMIT;
    NV_TRY_ASSIGN(std::vector<Memory> present, query_memories(db, live));
    std::unordered_set<std::string> keys;
    // Seeds the set with names the target already holds, so the loop below treats them like copies
    // made earlier in the same call.
    for (const auto& m : present) keys.insert(copy_key(m.name));

    std::vector<Memory> copies;
    for (const auto& id : ids) {
        // An unknown id fails the whole call, unlike the ideas passed over below.
        NV_TRY_ASSIGN(Memory source, require_memory(db, id));
        // Passed over without an error. This comes before the name is recorded, so an archived
        // "Deploy" does not keep a live "Deploy" later in the list from being copied.
        if (source.scope == "global" || source.status == "archived" || source.project_id == target) continue;
        // The insertion tests and records the name in one step. With "Deploy" and " deploy " in
        // the list both keys are "deploy": the first is copied and the second passed over.
        if (!keys.insert(copy_key(source.name)).second) continue;
        // The copy is a new idea made from these six fields. The source's id, status and author
        // are not handed on.
        Edit e;
        e.name = source.name;
        e.description = source.description;
        e.body = source.body;
        e.type = source.type;
        e.scope = source.scope;
        e.topic = source.topic;
        NV_TRY_ASSIGN(Memory copy, add_memory(db, target, e));
        // The event is filed under the copy and the target project, so its detail is what leads
        // back to the source, as in "Shop (a1)". A source without a project name shows "?".
        std::string detail = source.project_name.value_or("?") + " (" + source.id + ")";
        NV_TRY(log_event(db, "copied", {.memory_id = copy.id, .project_id = target, .detail = std::move(detail)}));
        copies.push_back(std::move(copy));
    }
    // May be empty when every idea was passed over; that is still a success.
    return copies;
}

// True when the path names a regular file, following symbolic links; a path that
// cannot be looked up counts as gone.
bool regular_file_exists(const std::string& path) {
    // With the error code, a failed lookup is reported here and not thrown through the open
    // transaction.
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    return !ec && st.type() == std::filesystem::file_type::regular;
}

// Makes all its checks before the deletion and logs after it. It relies on the caller's
// transaction, so that a failing event also takes back the deletion.
Status delete_discarded(Database& db, const std::string& id) {
    // Read before the row goes, because the event below still needs the idea's project and name.
    NV_TRY_ASSIGN(Memory m, require_memory(db, id));
    // The query gives 1 when `hidden_status` is set and 0 when not. An archived idea with that
    // column set does not count as discarded and is refused.
    NV_TRY_ASSIGN(auto hidden, db.query_int("SELECT hidden_status IS NOT NULL FROM memories WHERE id = ?1", id));
    if (m.status != "archived" || hidden.value_or(0) != 0)
        return Error("only a discarded idea can be deleted: discard it first");
    // Applies only to imported ideas with a recorded source path. Once that file is gone, the idea
    // can be deleted like any other.
    if (m.author == "import" && m.source_path && regular_file_exists(*m.source_path))
        return Error("this idea comes from a Claude Code memory file that still exists: it stays discarded here");
    NV_TRY(db.execute("DELETE FROM memories WHERE id = ?1", id));
    return log_event(db, "deleted", {.memory_id = id, .project_id = m.project_id, .detail = m.name});
}

// One prepared statement serves the whole list, with new values bound for each share.
Status remove_shares(Database& db, const std::vector<MemoryShare>& shares) {
    NV_TRY_ASSIGN(Statement del, db.prepare("DELETE FROM memory_shares WHERE memory_id = ?1 AND project_id = ?2"));
    for (const auto& s : shares) {
        NV_TRY(del.bind_all(s.memory_id, s.project_id));
        NV_TRY(del.run());
        // Must be read before `log_event`, whose own insertion would change the count. A share
        // that does not exist, or is listed a second time, deletes no row and so gets no event.
        if (db.changes() != 1) continue;
        NV_TRY(log_event(db, "unshared", {.memory_id = s.memory_id, .project_id = s.project_id}));
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Review

Result<Json> cmd_approve(CommandContext& ctx, const Args& args) {
    // Unlike the commands built on `change_status`, this one passes no status or event kind:
    // `approve_memory` decides both.
    NV_TRY_ASSIGN(std::string id, arg_text(args, "id"));
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(Memory m, in_write_transaction(db, [&] { return approve_memory(db, id); }));
    return idea_record(m);
}

// Unpinning sets "reviewed" whatever the idea's status was before it was pinned; the earlier
// status is not looked up. The event kind is separate from the status, so unpinning is logged as
// "unpinned".
Result<Json> cmd_set_pinned(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::string id, arg_text(args, "id"));
    NV_TRY_ASSIGN(bool pinned, arg_bool(args, "pinned"));
    Database& db = *ctx.db;
    auto status = pinned ? "pinned" : "reviewed";
    auto kind = pinned ? "pinned" : "unpinned";
    NV_TRY_ASSIGN(Memory m, in_write_transaction(db, [&] { return set_memory_status(db, id, status, kind); }));
    return idea_record(m);
}

Result<Json> cmd_archive(CommandContext& ctx, const Args& args) { return change_status(ctx, args, "archived", "archived"); }

// Restoring gives "reviewed", not the status the idea had before it was discarded.
Result<Json> cmd_restore(CommandContext& ctx, const Args& args) { return change_status(ctx, args, "reviewed", "restored"); }

// Puts the idea back to "new" under its own event kind, which tells it apart from a first
// proposal.
Result<Json> cmd_propose(CommandContext& ctx, const Args& args) { return change_status(ctx, args, "new", "reproposed"); }

// A promotion with a single idea, which is both the one kept and the whole list.
Result<Json> cmd_make_global(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::string id, arg_text(args, "id"));
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(Memory m, in_write_transaction(db, [&] { return promote_memory(db, id, {id}); }));
    return idea_record(m);
}

// ---------------------------------------------------------------------------
// Editing

Result<Json> cmd_create_memory(CommandContext& ctx, const Args& args) {
    // A missing or null `projectId` is valid: the project check is then skipped and `add_memory`
    // receives none.
    NV_TRY_ASSIGN(std::optional<int64_t> project, arg_opt_i64(args, "projectId"));
    NV_TRY_ASSIGN(Edit edit, arg_edit(args));
    Database& db = *ctx.db;
    // The return type is spelled out because the body returns both an `Error` and a
    // `Result<Memory>`, from which no single type could be deduced.
    NV_TRY_ASSIGN(Memory m, in_write_transaction(db, [&]() -> Result<Memory> {
                      // Said plainly here rather than as the schema's foreign-key refusal.
                      if (project) {
                          // `found` is none when no row matches, so the test below asks whether a
                          // row exists. Checking inside the transaction keeps the project from
                          // being deleted between the check and the insertion.
                          NV_TRY_ASSIGN(auto found, db.query_int("SELECT 1 FROM projects WHERE id = ?1", *project));
                          if (!found) return Error("project " + std::to_string(*project) + " not found");
                      }
                      return add_memory(db, project, edit);
                  }));
    return idea_record(m);
}

// Fields not given reach `apply_memory_edit` as empty optionals, so it can tell them from fields
// set to an empty text.
Result<Json> cmd_edit_memory(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::string id, arg_text(args, "id"));
    NV_TRY_ASSIGN(Edit edit, arg_edit(args));
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(Memory m, in_write_transaction(db, [&] { return apply_memory_edit(db, id, edit); }));
    return idea_record(m);
}

// `keep` and `ids` go on as received; whether the kept idea must be in the list is up to
// `merge_memories`.
Result<Json> cmd_merge(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::string keep, arg_text(args, "keep"));
    NV_TRY_ASSIGN(std::vector<std::string> ids, arg_texts(args, "ids"));
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(Memory m, in_write_transaction(db, [&] { return merge_memories(db, keep, ids); }));
    return idea_record(m);
}

Result<Json> cmd_promote(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::string keep, arg_text(args, "keep"));
    NV_TRY_ASSIGN(std::vector<std::string> ids, arg_texts(args, "ids"));
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(Memory m, in_write_transaction(db, [&] { return promote_memory(db, keep, ids); }));
    return idea_record(m);
}

// Answers only the copies made, so the list can be shorter than `ids` and its positions need not
// match.
Result<Json> cmd_copy_ideas(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::vector<std::string> ids, arg_texts(args, "ids"));
    NV_TRY_ASSIGN(int64_t project, arg_i64(args, "project"));
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(std::vector<Memory> copies, in_write_transaction(db, [&] { return copy_into(db, ids, project); }));
    return idea_records(copies);
}

// Answers null, since no idea is left to read back.
Result<Json> cmd_delete_idea(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::string id, arg_text(args, "id"));
    Database& db = *ctx.db;
    NV_TRY(in_write_transaction(db, [&] { return delete_discarded(db, id); }));
    return Json(nullptr);
}

// ---------------------------------------------------------------------------
// Sharing

Result<Json> cmd_share_ideas(CommandContext& ctx, const Args& args) {
    // No transaction is opened here, unlike in the editing commands: whether the shares are added
    // as a whole rests with `share_memories`.
    NV_TRY_ASSIGN(std::vector<std::string> ids, arg_texts(args, "ids"));
    NV_TRY_ASSIGN(std::vector<int64_t> targets, arg_i64s(args, "targets"));
    NV_TRY_ASSIGN(std::vector<MemoryShare> added, share_memories(*ctx.db, ids, targets));
    return share_records(added);
}

Result<Json> cmd_share_chat(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::string id, arg_text(args, "id"));
    NV_TRY_ASSIGN(std::vector<int64_t> targets, arg_i64s(args, "targets"));
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(std::vector<Memory> ideas, chat_memories(db, id));
    std::vector<std::string> ids;
    for (const auto& m : ideas)
        if (m.status != "new" && m.scope != "global") ids.push_back(m.id);
    // Ideas still "new" and global ones were left out above. A chat holding just one of each ends
    // here with an error, not with an empty list of shares.
    if (ids.empty()) return Error("this chat has no accepted ideas to share");
    NV_TRY_ASSIGN(std::vector<MemoryShare> added, share_memories(db, ids, targets));
    return share_records(added);
}

Result<Json> cmd_unshare(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::vector<MemoryShare> shares, arg_shares(args));
    Database& db = *ctx.db;
    // All removals and their events are one commit. The answer is null even when none of the
    // listed shares existed.
    NV_TRY(in_write_transaction(db, [&] { return remove_shares(db, shares); }));
    return Json(nullptr);
}

}  // namespace noverra::app
