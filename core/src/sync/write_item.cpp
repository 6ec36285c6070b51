// Writing one pulled item into the store, once it has won. Records this machine
// holds for its own reasons change only in part: a chat read from a local
// transcript, a project (never deleted, never made public again), an idea that
// a removal hid.
#include "noverra/db.hpp"
#include "noverra/import.hpp"
#include "noverra/removed.hpp"
#include "noverra/sync.hpp"
#include "sync/internal.hpp"

namespace noverra {

using json = nlohmann::json;
using sync_detail::query_int_cached;
using sync_detail::query_text_cached;
using sync_detail::run_cached;
using sync_detail::StatementCache;

namespace {

// project_id_by_root runs the same query without the cache. The two must keep finding the same
// row, or an item would be written to one project and looked up under another.
constexpr const char* PROJECT_BY_ROOT_SQL = "SELECT id FROM projects WHERE root = ?1";

// The key goes through expand_home before the comparison, as it does in project_for_root, so
// lookup and creation work on the same path.
Result<std::optional<int64_t>> project_id_by_root_cached(StatementCache& c, std::string_view key) {
    return query_int_cached(c, PROJECT_BY_ROOT_SQL, expand_home(key));
}

// log_event through a cached statement: every pulled idea logs one.
Status log_event_cached(StatementCache& c, std::string_view kind, const EventFields& f) {
    return run_cached(c,
                      "INSERT INTO events (at, kind, memory_id, project_id, session_id, detail) VALUES "
                      "(?1,?2,?3,?4,?5,?6)",
                      now_timestamp(), kind, f.memory_id, f.project_id, f.session_id, f.detail);
}

// The project of a root folder, created when missing.
Result<int64_t> project_for_root_cached(StatementCache& c, std::string_view key) {
    // The cached lookup comes first, so ensure_project is reached only for a root that has no row
    // yet.
    NV_TRY_ASSIGN(auto id, project_id_by_root_cached(c, key));
    if (id) return *id;
    return project_for_root(c.db(), key);
}

// Reads a text the item must have. A missing member, a member of another type and data that is not
// an object all give the same error.
Result<std::string> item_field(const json& data, const char* name) {
    if (data.is_object()) {
        auto it = data.find(name);
        if (it != data.end() && it->is_string()) return it->get<std::string>();
    }
    return Error(std::string("item without ") + name);
}

// The lenient counterpart of item_field: a member of the wrong type counts as absent and raises no
// error.
std::optional<std::string> optional_text(const json& data, const char* name) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(name);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Anything but a literal true means visible. An item without the flag therefore brings back a
// project or chat that is hidden here.
bool hidden_flag(const json& data) {
    if (!data.is_object()) return false;
    auto it = data.find("hidden");
    return it != data.end() && it->is_boolean() && it->get<bool>();
}

// No "topics" member gives an empty list, which makes write_project clear the stored topics. A
// member that is present but not an array of strings, null included, is an error.
Result<std::vector<std::string>> topics_list(const json& data) {
    std::vector<std::string> out;
    if (!data.is_object()) return out;
    auto it = data.find("topics");
    if (it == data.end()) return out;
    if (!it->is_array()) return Error("invalid type: expected a sequence of strings");
    for (const json& t : *it) {
        if (!t.is_string()) return Error("invalid type: expected a string");
        out.push_back(t.get<std::string>());
    }
    return out;
}

// Sorted by topic, so the result has a fixed order that write_project can compare with the item's
// list.
Result<std::vector<std::string>> stored_topics(StatementCache& c, int64_t id) {
    NV_TRY_ASSIGN(Statement * st, c.get("SELECT topic FROM project_topics WHERE project_id = ?1 ORDER BY topic"));
    NV_TRY(st->bind_all(id));
    std::vector<std::string> topics;
    while (true) {
        NV_TRY_ASSIGN(bool row, st->step());
        if (!row) break;
        NV_TRY_ASSIGN(std::string t, st->get_text(0));
        topics.push_back(std::move(t));
    }
    return topics;
}

// Finds or creates the project by its root, then changes only what differs from the item, so
// pulling the same project again leaves its row alone. Returns the local row id as text, which
// differs between machines while the root is the shared key.
Result<std::string> write_project(StatementCache& c, const std::string& key, const json& data) {
    Database& db = c.db();
    NV_TRY_ASSIGN(int64_t id, project_for_root_cached(c, key));
    NV_TRY_ASSIGN(std::string name, item_field(data, "name"));
    // The name test in the WHERE clause keeps an unchanged row from being written.
    NV_TRY(run_cached(c, "UPDATE projects SET name = ?1 WHERE id = ?2 AND name != ?1", name, id));
    NV_TRY_ASSIGN(std::vector<std::string> topics, topics_list(data));
    NV_TRY_ASSIGN(std::vector<std::string> stored, stored_topics(c, id));
    // The comparison depends on order: stored a, b against a pulled b, a counts as different and
    // rewrites the same topics.
    if (stored != topics) NV_TRY(replace_project_topics(db, id, topics));
    const bool hidden = hidden_flag(data);
    NV_TRY_ASSIGN(auto is_hidden, query_int_cached(c, "SELECT hidden_at IS NOT NULL FROM projects WHERE id = ?1", id));
    // hide_project and unhide_project run only when the state flips. With hidden true and a stored
    // 0 the project is hidden; with a stored 1 nothing is called.
    if (hidden != (is_hidden.value_or(0) != 0)) NV_TRY(hidden ? hide_project(db, id) : unhide_project(db, id));
    return std::to_string(id);
}

// A deletion elsewhere leaves the project in place, and with keep_local also marks it private. The
// result is the local id, or an empty string when no project has this root.
Result<std::string> delete_project(StatementCache& c, const Envelope& env) {
    Database& db = c.db();
    NV_TRY_ASSIGN(auto id, project_id_by_root_cached(c, env.key));
    if (!id) return std::string();
    if (env.keep_local) {
        // The `private = 0` test lets changes() tell whether this call made the switch, so a
        // repeated item logs no second event. Nothing may run on the connection between the update
        // and the changes() call.
        NV_TRY(db.execute("UPDATE projects SET private = 1 WHERE id = ?1 AND private = 0", *id));
        if (db.changes() > 0)
            NV_TRY(log_event(db, "made_private", EventFields{.project_id = *id, .detail = "from another Mac"}));
    }
    // Without keep_local nothing happens: a pulled item never deletes a project.
    return std::to_string(*id);
}

// Three cases: an unknown chat is inserted, a chat without a transcript path takes all the item's
// fields, and a chat with one only gains a title it lacks. The hidden state is then matched in all
// three.
Result<std::string> write_chat(StatementCache& c, const std::string& id, const json& data) {
    Database& db = c.db();
    NV_TRY_ASSIGN(std::string project, item_field(data, "project"));
    NV_TRY_ASSIGN(int64_t pid, project_for_root_cached(c, project));
    NV_TRY_ASSIGN(Statement * st, c.get("SELECT transcript_path, hidden_at IS NOT NULL FROM sessions WHERE id = ?1"));
    NV_TRY(st->bind_all(id));
    NV_TRY_ASSIGN(bool row, st->step());
    std::optional<std::string> transcript;
    bool removed = false;
    if (row) {
        NV_TRY_ASSIGN(transcript, st->get_opt_text(0));
        NV_TRY_ASSIGN(removed, st->get_bool(1));
    }
    // Ends the read before the writes below and leaves the cached statement ready for its next
    // use. Both columns have been copied out by now.
    st->reset();
    const auto title = optional_text(data, "title");
    if (!row) {
        NV_TRY_ASSIGN(std::string started_at, item_field(data, "started_at"));
        NV_TRY(run_cached(c, "INSERT INTO sessions (id, project_id, started_at, title, first_prompt, last_active_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          id, pid, started_at, title, optional_text(data, "first_prompt"),
                          optional_text(data, "last_active_at")));
    } else if (!transcript) {
        // started_at is demanded only in the branches that store it, so an item for a chat with a
        // transcript may come without one.
        NV_TRY_ASSIGN(std::string started_at, item_field(data, "started_at"));
        NV_TRY(run_cached(c, "UPDATE sessions SET project_id=?2, started_at=?3, title=?4, first_prompt=?5, "
                          "last_active_at=?6 WHERE id=?1",
                          id, pid, started_at, title, optional_text(data, "first_prompt"),
                          optional_text(data, "last_active_at")));
    } else {
        // A title already set here wins over the pulled one, and project, start time and first
        // prompt stay as they are.
        NV_TRY(run_cached(c, "UPDATE sessions SET title = ?2 WHERE id = ?1 AND title IS NULL", id, title));
    }
    // The writes above never change hidden_at: the flag read before them holds.
    const bool hidden = hidden_flag(data);
    // A new chat has `removed` false, so an item that arrives hidden is inserted first and hidden
    // right after.
    if (hidden != removed) NV_TRY(hidden ? hide_chat(db, id) : unhide_chat(db, id));
    return id;
}

// The local imported idea that came from the same Claude Code memory file. The
// file name is compared exactly: '_' and '%' in it are ordinary characters.
Result<std::optional<std::string>> merge_candidate(Database& db, int64_t pid, const std::string& id,
                                                   const std::string& source) {
    // The tail of source_path must be a separator followed by the whole source. For source
    // "notes.md" (8) and path "/x/notes.md" (11) the substring starts at 3 and gives "/notes.md",
    // a match; "/x/mynotes.md" gives "ynotes.md", no match. The length test keeps the start at 1
    // or above. With several matches the lowest seq is taken.
    NV_TRY_ASSIGN(Statement st,
                  db.prepare("SELECT id FROM memories WHERE author = 'import' AND project_id = ?1 AND "
                             "status != 'archived' AND id != ?2 AND length(source_path) > length(?3) AND "
                             "substr(source_path, length(source_path) - length(?3)) IN ('/' || ?3, '\\' || ?3) "
                             "ORDER BY seq LIMIT 1"));
    NV_TRY(st.bind_all(pid, id, source));
    NV_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<std::string>{};
    NV_TRY_ASSIGN(std::string found, st.get_text(0));
    return std::optional<std::string>{std::move(found)};
}

struct StoredText {
    std::string name, description, body;
};

// The texts of a stored idea that decide whether a write keeps a version.
Result<std::optional<StoredText>> stored_text(StatementCache& c, const std::string& id) {
    NV_TRY_ASSIGN(Statement * st, c.get("SELECT name, description, body FROM memories WHERE id = ?1"));
    NV_TRY(st->bind_all(id));
    NV_TRY_ASSIGN(bool row, st->step());
    if (!row) return std::optional<StoredText>{};
    StoredText t;
    NV_TRY_ASSIGN(t.name, st->get_text(0));
    NV_TRY_ASSIGN(t.description, st->get_text(1));
    NV_TRY_ASSIGN(t.body, st->get_text(2));
    // The texts are already copied into `t`. The reset matters because write_memory fetches this
    // statement a second time and then updates the same table.
    st->reset();
    return std::optional<StoredText>{std::move(t)};
}

// Resolves the project, merges with a local import of the same file if there is one, then inserts
// or updates the row. The returned id can differ from the one passed in, when the local copy keeps
// its own id.
Result<std::string> write_memory(StatementCache& c, const std::string& id, const json& data) {
    Database& db = c.db();
    std::optional<int64_t> pid;
    // An idea without a project is valid: pid stays empty, and no merge is tried.
    if (auto project = optional_text(data, "project")) {
        NV_TRY_ASSIGN(pid, project_for_root_cached(c, *project));
    }
    const std::string now = now_timestamp();

    // This first read only decides whether a merge is looked for: an idea already stored under
    // this id is simply updated.
    NV_TRY_ASSIGN(auto existing, stored_text(c, id));
    const auto source = optional_text(data, "source");
    const auto author = optional_text(data, "author");
    if (!existing && source && pid && author && *author == "import") {
        NV_TRY_ASSIGN(auto candidate, merge_candidate(db, *pid, id, *source));
        if (candidate) {
            // The smaller id wins, so two machines settle on the same one without consulting each
            // other. With "a1" here and "b2" pulled, "a1" is returned and nothing of the idea is
            // written. On the other machine "b2" is local and "a1" pulled, so the local row is
            // renamed to "a1".
            if (*candidate < id) return *candidate;
            NV_TRY(rename_memory_id(db, *candidate, id));
            NV_TRY(log_event(db, "merged",
                             EventFields{.memory_id = id,
                                         .project_id = pid,
                                         .detail = "same Claude Code memory imported on another Mac"}));
        }
    }

    // Read again because the rename may just have put a row under this id. With the earlier
    // result, the code below would insert a second row with the same id.
    NV_TRY_ASSIGN(auto stored, stored_text(c, id));
    NV_TRY_ASSIGN(std::string name, item_field(data, "name"));
    NV_TRY_ASSIGN(std::string description, item_field(data, "description"));
    NV_TRY_ASSIGN(std::string body, item_field(data, "body"));
    NV_TRY_ASSIGN(std::string type, item_field(data, "type"));
    NV_TRY_ASSIGN(std::string scope, item_field(data, "scope"));
    const auto topic = optional_text(data, "topic");
    NV_TRY_ASSIGN(std::string status, item_field(data, "status"));
    NV_TRY_ASSIGN(std::string author_text, item_field(data, "author"));
    const auto origin = optional_text(data, "origin_session");
    NV_TRY_ASSIGN(std::string created_at, item_field(data, "created_at"));
    // A missing updated_at falls back to the time of this write, while created_at must be in the
    // item.
    const std::string updated_at = optional_text(data, "updated_at").value_or(now);
    const auto hidden_status = optional_text(data, "hidden_status");

    if (!stored) {
        NV_TRY(run_cached(c, "INSERT INTO memories (id, name, description, body, type, scope, topic, project_id, "
                          "status, author, origin_session, created_at, updated_at, hidden_status) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
                          id, name, description, body, type, scope, topic, pid, status, author_text, origin,
                          created_at, updated_at, hidden_status));
    } else {
        // Only these three texts count. A new topic, status or scope updates the row but keeps no
        // version and writes nothing back.
        const bool text_changed =
            stored->name != name || stored->description != description || stored->body != body;
        if (text_changed) {
            // Must come before the UPDATE, since this is the last moment the old text can be read
            // and kept as a version.
            NV_TRY_ASSIGN(auto before, get_memory(db, id));
            if (before) NV_TRY(add_memory_version(db, *before, "sync"));
        }
        // Each listed column takes the item's value, absent ones included: an item without
        // hidden_status clears the stored one.
        NV_TRY(run_cached(c, "UPDATE memories SET name = ?2, description = ?3, body = ?4, type = ?5, scope = ?6, "
                          "topic = ?7, project_id = ?8, status = ?9, author = ?10, origin_session = ?11, "
                          "created_at = ?12, updated_at = ?13, hidden_status = ?14 WHERE id = ?1",
                          id, name, description, body, type, scope, topic, pid, status, author_text, origin,
                          created_at, updated_at, hidden_status));
        if (text_changed) {
            // Fetched anew because `before` holds the old text, and the write-back needs the row
            // as it now stands.
            NV_TRY_ASSIGN(auto fresh, get_memory(db, id));
            if (fresh) write_back_memory(db, *fresh);
        }
    }
    // Logged for inserts and updates alike, even if no value changed. The early return in the
    // merge skips it.
    NV_TRY(log_event_cached(c, "synced",
                            EventFields{.memory_id = id, .project_id = pid, .detail = "from another Mac"}));
    return id;
}

// Deletion takes two steps. An idea in use is archived first; a deletion that finds it already
// archived, with no hidden_status, removes the row. An archived idea with a hidden_status stays as
// it is. The id is returned in each case, even if there was no such row.
Result<std::string> delete_memory(StatementCache& c, const std::string& id) {
    Database& db = c.db();
    // Three outcomes: no value when the idea is not here, 0 when it is in use or has a
    // hidden_status, 1 when it is plainly archived. Only 1 leads to the DELETE.
    NV_TRY_ASSIGN(auto archived, query_int_cached(c,
                                                  "SELECT status = 'archived' AND hidden_status IS NULL FROM memories "
                                                  "WHERE id = ?1",
                                                  id));
    if (archived && *archived) {
        NV_TRY(db.execute("DELETE FROM memories WHERE id = ?1", id));
        NV_TRY(log_event(db, "deleted", EventFields{.memory_id = id, .detail = "deleted on another Mac"}));
        return id;
    }
    // The status test leaves updated_at alone on an idea already archived, and keeps changes() at
    // 0 so that no event is logged for it or for a missing one.
    NV_TRY(db.execute("UPDATE memories SET status = 'archived', updated_at = ?2 WHERE id = ?1 AND status != 'archived'",
                      id, now_timestamp()));
    if (db.changes() > 0)
        NV_TRY(log_event(db, "archived", EventFields{.memory_id = id, .detail = "archived on another Mac"}));
    return id;
}

Result<std::string> write_link(StatementCache& c, const json& data) {
    NV_TRY_ASSIGN(std::string a, item_field(data, "a"));
    NV_TRY_ASSIGN(int64_t pa, project_for_root_cached(c, a));
    NV_TRY_ASSIGN(std::string b, item_field(data, "b"));
    NV_TRY_ASSIGN(int64_t pb, project_for_root_cached(c, b));
    // Checked on the local ids rather than the keys, because two different keys can lead to the
    // same project.
    if (pa == pb) return Error("link to itself");
    // The smaller id goes first, so a link is the same row whichever end the item names first: ids
    // 7 and 3 give "3:7". local_ref_for orders them the same way, which delete_link_or_share
    // relies on.
    const int64_t lo = std::min(pa, pb), hi = std::max(pa, pb);
    NV_TRY(run_cached(c, "INSERT OR IGNORE INTO project_links (a, b, created_at) VALUES (?1, ?2, ?3)", lo, hi,
                      now_timestamp()));
    return std::to_string(lo) + ":" + std::to_string(hi);
}

// Asks only whether the idea exists: the result is 1 or no value at all.
constexpr const char* MEMORY_HERE_SQL = "SELECT 1 FROM memories WHERE id = ?1";

// Attaches an idea to a further project. The idea has to be here already, under its own id or the
// one it was merged into, whereas the project is created when missing.
Result<std::string> write_share(StatementCache& c, const json& data) {
    Database& db = c.db();
    NV_TRY_ASSIGN(std::string memory, item_field(data, "memory"));
    std::string used;
    NV_TRY_ASSIGN(auto direct, query_int_cached(c, MEMORY_HERE_SQL, memory));
    if (direct) {
        used = memory;
    } else {
        // An idea merged here under its other id (state rows are not indexed by
        // key: looked up only when needed).
        NV_TRY_ASSIGN(auto mapped, db.query_text("SELECT local_ref FROM sync_state WHERE kind = 'memory' AND "
                                                 "natkey = ?1 AND local_ref != ?1",
                                                 memory));
        if (mapped) {
            // The state row may name an idea that is no longer stored, so the mapped id is used
            // only if its row exists.
            NV_TRY_ASSIGN(auto merged, query_int_cached(c, MEMORY_HERE_SQL, *mapped));
            if (merged) used = *mapped;
        }
    }
    // Raised before the project is resolved, so a share that cannot be stored does not create a
    // project.
    if (used.empty()) return Error("shared memory " + memory + " not here");
    NV_TRY_ASSIGN(std::string project, item_field(data, "project"));
    NV_TRY_ASSIGN(int64_t pid, project_for_root_cached(c, project));
    NV_TRY(run_cached(c, "INSERT OR IGNORE INTO memory_shares (memory_id, project_id, created_at) VALUES (?1, ?2, ?3)",
                      used, pid, now_timestamp()));
    return used + ":" + std::to_string(pid);
}

// Rebuilds the reference from the key and deletes by its two halves. local_ref_for only looks
// projects up, so a deletion never creates one; an unknown project means there is nothing to
// remove, and the result is empty.
Result<std::string> delete_link_or_share(Database& db, const Envelope& env) {
    NV_TRY_ASSIGN(auto ref, local_ref_for(db, env.kind, env.key));
    if (!ref) return std::string();
    // Splits at the first colon: "3:7" gives x "3" and y "7", the lower and the higher project id
    // of a link.
    const size_t colon = ref->find(':');
    const std::string x = ref->substr(0, colon);
    const std::string y = colon == std::string::npos ? std::string() : ref->substr(colon + 1);
    if (env.kind == "link")
        NV_TRY(db.execute("DELETE FROM project_links WHERE a = ?1 AND b = ?2", x, y));
    else
        NV_TRY(db.execute("DELETE FROM memory_shares WHERE memory_id = ?1 AND project_id = ?2", x, y));
    return *ref;
}

}  // namespace

Result<std::optional<int64_t>> project_id_by_root(Database& db, std::string_view key) {
    return db.query_int("SELECT id FROM projects WHERE root = ?1", expand_home(key));
}

// Unlike project_id_by_root, this creates the project when the root is unknown, so it belongs on
// write paths only.
Result<int64_t> project_for_root(Database& db, std::string_view key) {
    return ensure_project(db, std::filesystem::path(expand_home(key)));
}

// Translates a shared key into the reference used on this machine. A share key is the idea's id, a
// newline and a project root; a link key is two roots around a newline. Roots with local ids 7 and
// 3 give "3:7". No value means a project is not here or the newline is missing. For the remaining
// kinds the key is already the reference, and whether the record exists is not checked.
Result<std::optional<std::string>> local_ref_for(Database& db, std::string_view kind, std::string_view key) {
    using Ref = std::optional<std::string>;
    if (kind == "project") {
        NV_TRY_ASSIGN(auto id, project_id_by_root(db, key));
        if (!id) return Ref{};
        return Ref{std::to_string(*id)};
    }
    if (kind == "share" || kind == "link") {
        const size_t nl = key.find('\n');
        if (nl == std::string_view::npos) return Ref{};
        const std::string_view first = key.substr(0, nl), second = key.substr(nl + 1);
        if (kind == "share") {
            NV_TRY_ASSIGN(auto pid, project_id_by_root(db, second));
            if (!pid) return Ref{};
            return Ref{std::string(first) + ":" + std::to_string(*pid)};
        }
        NV_TRY_ASSIGN(auto pa, project_id_by_root(db, first));
        NV_TRY_ASSIGN(auto pb, project_id_by_root(db, second));
        if (!pa || !pb) return Ref{};
        return Ref{std::to_string(std::min(*pa, *pb)) + ":" + std::to_string(std::max(*pa, *pb))};
    }
    return Ref{std::string(key)};
}

Status rename_memory_id(Database& db, std::string_view from, std::string_view to) {
    // The versions and shares follow the idea below; their foreign keys are
    // checked when the enclosing transaction commits.
    NV_TRY(db.exec("PRAGMA defer_foreign_keys = ON"));
    NV_TRY(db.execute("UPDATE memories SET id = ?2 WHERE id = ?1", from, to));
    NV_TRY(db.execute("UPDATE memory_versions SET memory_id = ?2 WHERE memory_id = ?1", from, to));
    NV_TRY(db.execute("UPDATE memory_shares SET memory_id = ?2 WHERE memory_id = ?1", from, to));
    // Events move too, so the idea's history can be found under its new id.
    return db.execute("UPDATE events SET memory_id = ?2 WHERE memory_id = ?1", from, to);
}

// Clears the old list before adding the new one, so an empty `topics` leaves the project with
// none.
Status replace_project_topics(Database& db, int64_t project_id, const std::vector<std::string>& topics) {
    NV_TRY(db.execute("DELETE FROM project_topics WHERE project_id = ?1", project_id));
    return add_project_topics(db, project_id, topics);
}

// For a single item. The statement cache lives only for this call, so a run of many items gains by
// calling apply_item_cached with one shared cache.
Result<std::string> apply_item(Database& db, const Envelope& env) {
    StatementCache cache(db);
    return sync_detail::apply_item_cached(cache, env);
}

// Sends the item to the writer or remover for its kind and returns the local reference of the
// record concerned. An empty string means that a deletion found no matching project, link or share
// here.
Result<std::string> sync_detail::apply_item_cached(StatementCache& c, const Envelope& env) {
    Database& db = c.db();
    const bool known = kind_position(env.kind) >= 0;
    if (env.deleted) {
        // Comes before the keep_local test because delete_project handles that flag itself, by
        // making the project private.
        if (env.kind == "project") return delete_project(c, env);
        // For the other kinds keep_local leaves the record untouched and only reports its
        // reference.
        if (env.keep_local) {
            NV_TRY_ASSIGN(auto ref, local_ref_for(db, env.kind, env.key));
            return ref.value_or(std::string());
        }
        if (env.kind == "chat") {
            // A chat with a transcript path stays in the store; the key is returned whether or not
            // a row was removed.
            NV_TRY(db.execute("DELETE FROM sessions WHERE id = ?1 AND transcript_path IS NULL", env.key));
            return env.key;
        }
        if (env.kind == "memory") return delete_memory(c, env.key);
        if (env.kind == "link" || env.kind == "share") return delete_link_or_share(db, env);
        return Error("unknown item kind " + env.kind);
    }
    if (!env.data) return Error("item without data");
    if (!known) return Error("unknown item kind " + env.kind);
    const json& data = *env.data;
    if (env.kind == "project") return write_project(c, env.key, data);
    if (env.kind == "chat") return write_chat(c, env.key, data);
    if (env.kind == "memory") return write_memory(c, env.key, data);
    if (env.kind == "link") return write_link(c, data);
    // What remains of the known kinds is taken for a share, so a kind added to kind_position needs
    // its own branch above this line.
    return write_share(c, data);
}

}  // namespace noverra
