// The memory store: the data folder, opening and migrating mnem.db, the clock,
// identifiers, settings, the event log, the idea record and projects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "noverra/error.hpp"
#include "noverra/sqlite.hpp"

namespace noverra {

// ---------------------------------------------------------------------------
// Data folder and database open

inline constexpr int64_t SCHEMA_VERSION = 13;
inline constexpr int BUSY_TIMEOUT_MS = 5000;
inline constexpr int MIGRATION_RETRIES = 100;
inline constexpr int MIGRATION_RETRY_PAUSE_MS = 30;

// The migration scripts; script v takes a database from version v to v + 1.
extern const char* const MIGRATIONS[SCHEMA_VERSION];

// NOVERRA_HOME when set (as is), else the per-user application data folder
// joined with "Noverra", else the relative folder "Noverra".
std::filesystem::path data_dir();
// Creates the folder, opens mnem.db in it and brings its schema up to date.
Result<Database> open_database(const std::filesystem::path& dir);
// Another connection to the store file `file` (already opened and migrated
// elsewhere), for reading beside the first: read-only, waiting for another
// process's lock as the store's connections do, and reading the file through a
// mapping of up to `mapped_bytes`, which saves copying each page read into the
// connection's cache.
Result<Database> open_mapped_reader(const std::string& file, int64_t mapped_bytes);
Result<int64_t> read_schema_version(Database& db);
// COMMIT; when it fails, the transaction is rolled back so that the connection
// never stays inside it.
Status commit_or_rollback(Database& db);

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT, rolling back when it fails;
// inside a caller's transaction it just runs `body`.
template <class F>
auto in_write_transaction(Database& db, F&& body) -> decltype(body()) {
    if (db.in_transaction()) return body();
    NV_TRY(db.exec("BEGIN IMMEDIATE"));
    auto result = body();
    if (!result) {
        (void)db.exec("ROLLBACK");
        return result;
    }
    NV_TRY(commit_or_rollback(db));
    return result;
}

// While alive, the connection's integer PRAGMA `name` holds `value`; the value
// it had comes back at the end of the scope. Nothing changes inside a
// transaction (SQLite refuses some changes there), when the PRAGMA cannot be
// read or set, or when `keep` holds for its current value.
class ScopedPragma {
public:
    ScopedPragma(Database& db, std::string_view name, int64_t value, bool (*keep)(int64_t current) = nullptr);
    ~ScopedPragma();
    ScopedPragma(const ScopedPragma&) = delete;
    ScopedPragma& operator=(const ScopedPragma&) = delete;

private:
    Database& db_;
    std::string name_;
    std::optional<int64_t> restore_;
};

// While alive, commits on a write-ahead-logged connection do not wait for the
// disk (synchronous NORMAL): the database stays consistent, and a power cut can
// only undo the last commits. For writes that can be made again or whose loss
// costs nothing (imports, scans, log lines); ideas keep full durability. Does
// nothing inside a transaction, where SQLite refuses the change. The
// connection's own level comes back at the end of the scope.
class RelaxedSync {
public:
    explicit RelaxedSync(Database& db);

private:
    std::optional<ScopedPragma> level_;
};

// ---------------------------------------------------------------------------
// Clock, identifiers, settings and event log

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (fraction dropped).
std::string now_timestamp();
// The same form for a given Unix time in seconds.
std::string format_timestamp(int64_t unix_seconds);
// Current Unix time in milliseconds.
int64_t now_unix_ms();
// A version-7 UUID as 32 lowercase hexadecimal digits.
std::string uuid_v7_hex();
// "m" and eight hexadecimal digits, not yet used by any idea.
Result<std::string> new_memory_id(Database& db);

Result<std::optional<std::string>> get_setting(Database& db, std::string_view key);
Status set_setting(Database& db, std::string_view key, std::string_view value);

struct EventFields {
    std::optional<std::string> memory_id = {};
    std::optional<int64_t> project_id = {};
    std::optional<std::string> session_id = {};
    std::optional<std::string> detail = {};
};
Status log_event(Database& db, std::string_view kind, const EventFields& fields = {});

// ---------------------------------------------------------------------------
// Idea record and versions

struct Memory {
    std::string id;
    std::string name;
    std::string description;
    std::string body;
    std::string type;
    std::string scope;
    std::optional<std::string> topic;
    std::optional<int64_t> project_id;
    std::optional<std::string> project_name;
    std::string status;
    std::string author;
    std::optional<std::string> origin_session;
    std::optional<std::string> source_path;
    std::string created_at;
    std::string updated_at;
    int64_t use_count = 0;
};

// The texts an idea's words come from, as views into text held elsewhere.
struct IdeaText {
    std::string_view name;
    std::string_view description;
    std::string_view body;
    std::optional<std::string_view> topic;
};
inline IdeaText idea_text(const Memory& m) {
    return {m.name, m.description, m.body, m.topic ? std::optional<std::string_view>(*m.topic) : std::nullopt};
}

#define NOVERRA_MEMORY_COLUMNS                                                                   \
    "m.id, m.name, m.description, m.body, m.type, m.scope, m.topic, m.project_id, p.name, "     \
    "m.status, m.author, m.origin_session, m.source_path, m.created_at, m.updated_at, m.use_count"
#define NOVERRA_MEMORY_FROM " FROM memories m LEFT JOIN projects p ON p.id = m.project_id"

inline constexpr std::string_view MEMORY_COLUMNS = NOVERRA_MEMORY_COLUMNS;

// Reads the first sixteen columns of the current row (MEMORY_COLUMNS).
Result<Memory> memory_from_row(const Statement& st);
Result<std::optional<Memory>> get_memory(Database& db, std::string_view id);
// The idea with that id; "memory {id} not found" when there is none.
Result<Memory> require_memory(Database& db, std::string_view id);
// Runs a prepared, bound statement whose select list starts with MEMORY_COLUMNS.
Result<std::vector<Memory>> collect_memories(Statement& st);
template <class... A>
Result<std::vector<Memory>> query_memories(Database& db, std::string_view sql, const A&... values) {
    NV_TRY_ASSIGN(Statement st, db.prepare(sql));
    NV_TRY(st.bind_all(values...));
    return collect_memories(st);
}
Status add_memory_version(Database& db, const Memory& m, std::string_view changed_by);

// ---------------------------------------------------------------------------
// Projects, topics and links

struct Project {
    int64_t id = 0;
    std::string root;
    std::string name;
    bool is_private = false;
    std::vector<std::string> topics;
};

struct ProjectListEntry {
    Project project;
    int64_t memories = 0;
    int64_t new_memories = 0;
    std::optional<std::string> last_seen_at;
};

// The nearest folder at or above `start`, below the home folder, holding .git;
// a linked worktree maps to its main checkout. Never fails.
std::filesystem::path find_git_root(const std::filesystem::path& start);
std::string normalize_topic(std::string_view topic);
// The path's text form, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);
// True when `inner` equals `outer` or lies below it, compared component by component.
bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

Result<int64_t> ensure_project(Database& db, const std::filesystem::path& root);
Result<Project> get_project(Database& db, int64_t id);
Result<std::vector<ProjectListEntry>> list_projects(Database& db);
Status add_project_topics(Database& db, int64_t project_id, const std::vector<std::string>& topics);
// Every link as (a, b), ordered by a, then b.
Result<std::vector<std::pair<int64_t, int64_t>>> read_project_links(Database& db);
// Public, visible projects reached from `project_id` through links, sorted by name.
Result<std::vector<std::pair<int64_t, std::string>>> connected_projects(Database& db, int64_t project_id);
Result<std::vector<Memory>> memories_shared_into(Database& db, int64_t project_id);

}  // namespace noverra

namespace noverra {

// ---------------------------------------------------------------------------
// Working-directory helpers shared by the command line, the hooks and the MCP server

// find_git_root, ensure_project and get_project of a working directory.
Result<Project> project_context_for_dir(Database& db, const std::filesystem::path& dir);
// Sets the project's last_seen_at to now; an unknown id changes nothing.
Status touch_project(Database& db, int64_t project_id);

// Runs `write` (given the project's id, returning a Status) in one write
// transaction with the look-up of the project rooted at `root`, and returns the
// id it used. Every import prunes the empty projects at scratch locations, and
// one runs at each session start: an id looked up a moment ago may name a row
// that is gone when a first chat or idea comes to refer to it. Under the write
// lock the look-up finds the live row, or makes it again, and no prune can come
// between it and `write`.
template <class F>
Result<int64_t> write_for_project(Database& db, const std::string& root, F&& write) {
    return in_write_transaction(db, [&]() -> Result<int64_t> {
        NV_TRY_ASSIGN(int64_t id, ensure_project(db, std::filesystem::path(root)));
        NV_TRY(write(id));
        return id;
    });
}

// data_dir and open_database.
Result<Database> open_store();

}  // namespace noverra

namespace noverra {

// ---------------------------------------------------------------------------
// Idea listing and full-text query

inline constexpr uint64_t MEMORY_LIST_DEFAULT_LIMIT = 500;
inline constexpr uint64_t MEMORY_LIST_MAX_LIMIT = 5000;
inline constexpr size_t MAX_SEARCH_TERMS = 24;

// What query_memories lists; every field is optional.
struct MemoryFilter {
    std::optional<std::string> scope = {};       // only this scope
    std::optional<std::string> query = {};       // words to search for
    std::optional<uint64_t> limit = {};          // most rows (default 500, at most 5,000)
    std::optional<std::string> status = {};      // "active" (default: not archived), "all", or one status
    std::optional<int64_t> project_id = {};      // only ideas of this project
    std::optional<std::string> type = {};        // only this type
};

// Ideas matching the filter, never removed ones: best full-text match first when the
// query has words, else pinned first, then most recently changed.
Result<std::vector<Memory>> query_memories(Database& db, const MemoryFilter& filter);

// Runs `read` (returning a Result) in one read transaction, unless the caller has
// one open, so that all of its reads see one state of the store.
template <class F>
auto in_read_snapshot(Database& db, F&& read) -> decltype(read()) {
    const bool own = !db.in_transaction();
    if (!own) return read();
    NV_TRY(db.exec("BEGIN DEFERRED"));
    auto out = [&] {
        try {
            return read();
        } catch (...) {
            (void)db.exec("ROLLBACK");
            throw;
        }
    }();
    // Only read: ending the snapshot cannot lose anything.
    Status end = db.exec(out ? "COMMIT" : "ROLLBACK");
    if (out && !end.ok()) return std::move(end).error();
    return out;
}

// Which ideas the default listing shows (neither hidden by a removal nor
// archived), as SQL over the memories table named `m`. Readers that must list
// exactly what query_memories lists use it, so the two cannot drift apart.
#define NOVERRA_LISTED_WHERE "m.hidden_status IS NULL AND m.status != 'archived'"

// The order of the listing query_memories gives with only `limit` set, for the
// ideas it would list read in table order: the positions of the first `limit`,
// pinned first, then by `updated_at`, newest first, equal keys in table order.
std::vector<uint32_t> listing_order(const std::vector<char>& pinned, const std::vector<std::string_view>& updated_at,
                                    uint64_t limit);

// The ideas query_memories lists with only `limit` set, in its order, read as
// their row numbers and texts: what ranking them by wording needs.
struct ListedIdeaTexts {
    std::vector<int64_t> seqs;
    std::vector<IdeaText> texts;  // views into `held`
    std::unique_ptr<std::string> held;
};
Result<ListedIdeaTexts> listed_idea_texts(Database& db, uint64_t limit);

// A run of rows of listed_idea_texts, in table order, as listed_idea_parts
// hands it over.
struct IdeaTextPart {
    std::vector<IdeaText> texts;  // views into `held`
    std::unique_ptr<std::string> held;
};
// Where a listed idea lies among the parts: the part's number, in the order
// they were handed over, and the idea's position in it.
struct PartPlace {
    uint32_t part = 0;
    uint32_t at = 0;
};
// The listing of listed_idea_texts as row numbers and places in the parts.
struct ListedIdeaPlaces {
    std::vector<int64_t> seqs;
    std::vector<PartPlace> places;
};
// listed_idea_texts read in parts of at least `part_bytes` of text (the last
// one may hold less), each handed to `take` as soon as it is read, so that the
// caller can work on the texts while the rest is read. Every row that passes
// the conditions is handed over, also those the limit then leaves out.
Result<ListedIdeaPlaces> listed_idea_parts(Database& db, uint64_t limit, size_t part_bytes,
                                           const std::function<void(IdeaTextPart)>& take);

// The row numbers of the ideas query_memories lists for `query` and `limit`, in
// its order, when the query holds a full-text term; std::nullopt when it holds
// none (the list is then the first ideas of the plain listing).
Result<std::optional<std::vector<int64_t>>> full_text_match_seqs(Database& db, std::string_view query,
                                                                 uint64_t limit);

// The full records of the ideas at these row numbers, in that order; a row that
// is not there is an error.
Result<std::vector<Memory>> memories_at(Database& db, const std::vector<int64_t>& seqs);

// The FTS5 prefix terms ("word"*) of the text's words of at least two characters,
// lower-cased, in order; at most `max_terms` of them.
std::vector<std::string> fts_terms(std::string_view text, size_t max_terms = SIZE_MAX);

// The condition text with every "?N" replaced by "?" and the number n.
std::string renumber_placeholder(std::string_view condition, size_t n);

}  // namespace noverra

namespace noverra {

// ---------------------------------------------------------------------------
// Sharing ideas between projects

// One idea shared one way into a project.
struct MemoryShare {
    std::string memory_id;
    int64_t project_id = 0;
};

// Shares each accepted, non-global idea of a public project (or of no project) into
// each target project other than its own, in one transaction: either every share
// is stored or none. Returns the pairs that were new, in the order they were added.
Result<std::vector<MemoryShare>> share_memories(Database& db, const std::vector<std::string>& memory_ids,
                                                const std::vector<int64_t>& project_ids);

// The ideas saved in a chat that are not archived, pinned first, then oldest first.
Result<std::vector<Memory>> chat_memories(Database& db, std::string_view chat_id);

}  // namespace noverra

namespace noverra {

// ---------------------------------------------------------------------------
// Idea edits and review: the user's own work on ideas in the desktop app

// The texts of an idea the interface sends; an absent field means the default
// for a new idea and "keep the current value" for an edit.
struct Edit {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> body;
    std::optional<std::string> type;
    std::optional<std::string> scope;
    std::optional<std::string> topic;
};

// A new idea written by the user (accepted from the start); no project makes a global idea.
Result<Memory> add_memory(Database& db, std::optional<int64_t> project_id, const Edit& edit);
// Changes an idea's texts, type, scope or topic; keeps the old text as a version and
// writes an imported idea back into its memory file.
Result<Memory> apply_memory_edit(Database& db, std::string_view id, const Edit& edit);
// Any status (the schema refuses unknown ones), logged under the event kind given.
Result<Memory> set_memory_status(Database& db, std::string_view id, std::string_view status, std::string_view kind);
// Accepts an idea; a pinned one stays pinned.
Result<Memory> approve_memory(Database& db, std::string_view id);
// Archives the folded ideas in one transaction, then accepts the kept one. Inside a
// caller's transaction it joins that one, so the caller can make the whole change atomic.
Result<Memory> merge_memories(Database& db, std::string_view keep_id, const std::vector<std::string>& fold_ids);
// Makes the idea global, then merges the others into it.
Result<Memory> promote_memory(Database& db, std::string_view id, const std::vector<std::string>& fold_ids);

}  // namespace noverra
