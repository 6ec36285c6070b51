// The store side of the user's own work on ideas: writing, editing with
// versions, accepting, status changes, merging and promoting.
#include "noverra/db.hpp"
#include "noverra/import.hpp"
#include "noverra/secrets.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace {

bool is_type(std::string_view t) { return t == "user" || t == "feedback" || t == "project" || t == "reference"; }
bool is_scope(std::string_view s) { return s == "global" || s == "project" || s == "topic"; }

}  // namespace

// Builds a memory from the fields given, with defaults for the rest, and checks it before anything
// is written. Absent texts go to validate_memory as empty strings. The row starts as 'reviewed'
// because the user wrote it, and the returned value is read back from the table, so it shows the
// trimmed texts.
Result<Memory> add_memory(Database& db, std::optional<int64_t> project_id, const Edit& e) {
    std::string name = e.name.value_or("");
    std::string description = e.description.value_or("");
    std::string body = e.body.value_or("");
    std::string type = e.type.value_or("user");
    // The default follows the project: with project 7 and no scope given the memory is 'project',
    // without a project it is 'global'.
    std::string scope = e.scope.value_or(project_id ? "project" : "global");
    NV_TRY(validate_memory(name, description, body));
    if (!is_type(type) || !is_scope(scope)) return Error("invalid type or scope");
    if ((scope == "project" || scope == "topic") && !project_id) return Error("a project or topic memory needs a project");
    std::optional<std::string> topic;
    if (e.topic) {
        std::string t = normalize_topic(*e.topic);
        // A topic that normalizes to nothing counts as not given, so the check for topic memories
        // below also catches it.
        if (!t.empty()) topic = std::move(t);
    }
    if (scope == "topic" && !topic) return Error("a topic memory needs a topic");

    NV_TRY_ASSIGN(std::string id, new_memory_id(db));
    std::string now = now_timestamp();
    // ?9 is used twice, so a new memory has equal creation and change times.
    NV_TRY(db.execute("INSERT INTO memories (id, name, description, body, type, scope, topic, project_id, status, author, "
                      "created_at, updated_at)\n"
                      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,'reviewed','user',?9,?9)",
                      id, trim_unicode(name), trim_unicode(description), trim_unicode(body), type, scope, topic,
                      project_id, now));
    NV_TRY(log_event(db, "created", {.memory_id = id, .project_id = project_id, .detail = std::string("user")}));
    return require_memory(db, id);
}

// Overlays the given fields on the stored memory: an absent field keeps its current value. The old
// texts are saved as a version, the row is updated, the event is logged, and the row is read again
// so that the file and the caller both get what was stored.
Result<Memory> apply_memory_edit(Database& db, std::string_view id, const Edit& e) {
    NV_TRY_ASSIGN(Memory current, require_memory(db, id));
    std::string name = e.name.value_or(current.name);
    std::string description = e.description.value_or(current.description);
    std::string body = e.body.value_or(current.body);
    std::string type = e.type.value_or(current.type);
    std::string scope = e.scope.value_or(current.scope);
    NV_TRY(validate_memory(name, description, body, IdeaTexts{current.name, current.description, current.body}));
    if (!is_type(type) || !is_scope(scope)) return Error("invalid type or scope");

    // Stays unset for the other scopes, so moving a memory from 'topic' to 'global' drops its
    // topic.
    std::optional<std::string> topic;
    if (scope == "topic") {
        // The edit's topic wins over the stored one. One that normalizes to nothing is refused
        // instead of falling back to the stored topic.
        std::optional<std::string> given = e.topic ? e.topic : current.topic;
        if (!given) return Error("a topic memory needs a topic");
        std::string t = normalize_topic(*given);
        if (t.empty()) return Error("a topic memory needs a topic");
        if (current.project_id) NV_TRY(add_project_topics(db, *current.project_id, {t}));
        topic = std::move(t);
    }

    bool texts_changed = name != current.name || description != current.description || body != current.body;
    // current still holds the texts from before the edit, and those are what the version keeps.
    // Changing only the type, scope or topic makes no version.
    if (texts_changed) NV_TRY(add_memory_version(db, current, "user"));
    // An edit counts as a review, so 'new' becomes 'reviewed'; 'pinned' and 'archived' stay as
    // they are.
    NV_TRY(db.execute("UPDATE memories SET name=?1, description=?2, body=?3, type=?4, scope=?5, topic=?6, updated_at=?7,\n"
                      "status = CASE status WHEN 'new' THEN 'reviewed' ELSE status END\n"
                      "WHERE id=?8",
                      trim_unicode(name), trim_unicode(description), trim_unicode(body), type, scope, topic,
                      now_timestamp(), id));
    EventFields event{.memory_id = std::string(id), .project_id = current.project_id};
    // The detail is set only when the scope moves, for example "scope project -> global".
    if (scope != current.scope) event.detail = "scope " + current.scope + " -> " + scope;
    NV_TRY(log_event(db, "edited", event));
    NV_TRY_ASSIGN(Memory edited, require_memory(db, id));
    // Only what the memory file holds goes back into it; its outcome is logged, never failed here.
    if (texts_changed || type != current.type) write_back_memory(db, edited);
    return edited;
}

// Sets the status as given, without checking it against a list, and logs the change under kind.
// The first lookup supplies the project for the event and stops an unknown id, for which the
// UPDATE would simply match no row. Clearing hidden_status lets the memory back into listings,
// which skip rows where it is set.
Result<Memory> set_memory_status(Database& db, std::string_view id, std::string_view status, std::string_view kind) {
    NV_TRY_ASSIGN(Memory current, require_memory(db, id));
    NV_TRY(db.execute("UPDATE memories SET status = ?1, hidden_status = NULL, updated_at = ?2 WHERE id = ?3", status,
                      now_timestamp(), id));
    NV_TRY(log_event(db, kind,
                     {.memory_id = std::string(id), .project_id = current.project_id, .detail = std::string("user")}));
    return require_memory(db, id);
}

Result<Memory> approve_memory(Database& db, std::string_view id) {
    NV_TRY_ASSIGN(Memory current, require_memory(db, id));
    // Setting 'reviewed' would take the pin away, so a pinned memory is returned as it stands,
    // with no event. Any other status, 'archived' included, becomes 'reviewed'.
    if (current.status == "pinned") return current;
    return set_memory_status(db, id, "reviewed", "approved");
}

namespace {

// Archives each folded memory and logs where it went; its texts are not copied into the kept one.
// It stops at the first error and leaves earlier changes for the caller's transaction to undo.
Status fold_into(Database& db, std::string_view keep_id, const std::vector<std::string>& fold_ids) {
    for (const auto& fid : fold_ids) {
        // The kept id may appear in the list; without this skip it would be archived along with
        // the others.
        if (fid == keep_id) continue;
        NV_TRY_ASSIGN(Memory folded, require_memory(db, fid));
        NV_TRY(db.execute("UPDATE memories SET status='archived', updated_at=?1 WHERE id=?2", now_timestamp(), fid));
        NV_TRY(log_event(db, "merged",
                         {.memory_id = fid, .project_id = folded.project_id, .detail = "into " + std::string(keep_id)}));
    }
    return {};
}

}  // namespace

Result<Memory> merge_memories(Database& db, std::string_view keep_id, const std::vector<std::string>& fold_ids) {
    NV_TRY(require_memory(db, keep_id));
    // Inside a caller's transaction the caller owns the commit and the rollback.
    if (db.in_transaction()) {
        // SQLite refuses a BEGIN inside an open transaction, so the folds join the one already
        // running.
        NV_TRY(fold_into(db, keep_id, fold_ids));
        return approve_memory(db, keep_id);
    }
    // Makes the folds all or nothing: if the third of three ids is not found, the first two go
    // back to their old status and their events vanish.
    NV_TRY(db.exec("BEGIN DEFERRED"));
    if (Status st = fold_into(db, keep_id, fold_ids); !st) {
        (void)db.exec("ROLLBACK");
        return std::move(st).error();
    }
    NV_TRY(commit_or_rollback(db));
    // Reads the kept memory afresh, after the folds are committed, and marks it reviewed unless it
    // is pinned.
    return approve_memory(db, keep_id);
}

// Widens a memory to global scope through an ordinary edit, which keeps its texts and type and
// leaves its project id in place. The edit comes first, so if it fails nothing is folded. An empty
// fold list just approves the memory.
Result<Memory> promote_memory(Database& db, std::string_view id, const std::vector<std::string>& fold_ids) {
    Edit global;
    global.scope = "global";
    NV_TRY(apply_memory_edit(db, id, global));
    return merge_memories(db, id, fold_ids);
}

}  // namespace noverra
