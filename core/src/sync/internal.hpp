// Helpers shared by the sync module's sources.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "noverra/error.hpp"
#include "noverra/sqlite.hpp"
#include "noverra/sync.hpp"

namespace noverra::sync_detail {

// Parses JSON text, refusing an object that names a member twice.
Result<nlohmann::json> parse_strict(std::string_view text);

// "text: cause: cause", the error's messages joined, outermost first.
inline std::string problem_text(const Error& e) { return e.full_form(); }

// The content hash of a data object given as its canonical JSON text.
std::string content_hash_of(std::string_view canonical_text);

// Writes one data object's canonical JSON text (the bytes canonical_json gives
// for the same object) without building a JSON value. Members must be given in
// ascending byte order of their names.
class DataWriter {
public:
    void begin() {
        out_.clear();
        first_ = true;
    }
    void string(std::string_view n, std::string_view v) {
        name(n);
        quoted(v);
    }
    void text_or_null(std::string_view n, const std::optional<std::string_view>& v);
    void null(std::string_view n) {
        name(n);
        out_ += "null";
    }
    void boolean(std::string_view n, bool v) {
        name(n);
        out_ += v ? "true" : "false";
    }
    // A value that is already JSON text.
    void raw(std::string_view n, std::string_view json_text) {
        name(n);
        out_ += json_text;
    }
    void strings(std::string_view n, const std::vector<std::string>& list);
    // Closes the object; the text stays readable until the next begin().
    std::string_view end() {
        if (first_) out_ += '{';
        out_ += '}';
        return out_;
    }

private:
    void name(std::string_view n);
    void quoted(std::string_view v);
    std::string out_;
    bool first_ = true;
};

// The envelope text of a live record: what write_envelope gives for its kind,
// key and data, from the data's canonical text.
std::string live_envelope(std::string_view kind, std::string_view natural_key, std::string_view data_json);

// One record of the store as the snapshot sees it; the texts last only for
// the visit.
struct Record {
    std::string_view kind;
    std::string_view natural_key;
    std::string_view local_ref;
    std::string_view data_json;  // canonical JSON text of the data object
    bool live = true;
};

// Reads every record in the snapshot's order (its six queries) and hands each
// to `visit`; the first database error ends the walk.
Status for_each_record(Database& db, const std::function<void(const Record&)>& visit);

// Whether the items of a snapshot keep their data text; without it they keep
// only its hash, which is all the decisions need.
struct SnapshotData {
    bool keep = true;
};

// snapshot_items keeping the data text only as `data` says.
Result<SyncSnapshot> snapshot_items(Database& db, const SyncKey& key, const SnapshotData& data);

// build_outgoing_item with the data given as its canonical JSON text.
void add_snapshot_item(const SyncKey& key, SyncSnapshot& map, std::string_view kind, std::string natural_key,
                       std::string local_ref, std::string_view data_json, bool live, const SnapshotData& data);

// Statements prepared once and run many times within one sync step: preparing
// costs more than running the small statements of the bookkeeping.
class StatementCache {
public:
    explicit StatementCache(Database& db) : db_(db) {}
    // The statement of `sql`, a constant looked up by its address; reset and
    // with its bindings cleared, ready for bind_all.
    Result<Statement*> get(const char* sql);
    Database& db() { return db_; }

private:
    Database& db_;
    std::vector<std::pair<const char*, Statement>> statements_;
};

// Runs a cached statement with the values bound, discarding rows.
template <class... A>
Status run_cached(StatementCache& cache, const char* sql, const A&... values) {
    NV_TRY_ASSIGN(Statement * st, cache.get(sql));
    NV_TRY(st->bind_all(values...));
    return st->run();
}

// Column 0 of the first row of a cached statement; none when there is no row.
template <class... A>
Result<std::optional<int64_t>> query_int_cached(StatementCache& cache, const char* sql, const A&... values) {
    NV_TRY_ASSIGN(Statement * st, cache.get(sql));
    NV_TRY(st->bind_all(values...));
    NV_TRY_ASSIGN(bool row, st->step());
    std::optional<int64_t> v;
    if (row) {
        NV_TRY_ASSIGN(v, st->get_int(0));
    }
    st->reset();
    return v;
}
template <class... A>
Result<std::optional<std::string>> query_text_cached(StatementCache& cache, const char* sql, const A&... values) {
    NV_TRY_ASSIGN(Statement * st, cache.get(sql));
    NV_TRY(st->bind_all(values...));
    NV_TRY_ASSIGN(bool row, st->step());
    std::optional<std::string> v;
    if (row) {
        NV_TRY_ASSIGN(v, st->get_text(0));
    }
    st->reset();
    return v;
}

// The change marks of every record, by kind and local ref: one read in place
// of one query per outgoing item.
class ChangeMarks {
public:
    static Result<ChangeMarks> load(Database& db);
    std::optional<int64_t> find(std::string_view kind, std::string_view local_ref) const;

private:
    std::unordered_map<std::string, int64_t> at_;  // kind, a line feed, the ref -> at
};

// local_change_time with the mark taken from `marks`.
int64_t local_change_time_from(const ChangeMarks& marks, std::string_view kind, std::string_view local_ref,
                               const StateRow* row);
// local_change_time and record_synced through cached statements.
Result<int64_t> local_change_time_cached(StatementCache& cache, std::string_view kind, std::string_view local_ref,
                                         const StateRow* row);
Status record_synced_cached(StatementCache& cache, std::string_view item_id, const SyncedInfo& info,
                            std::optional<int64_t> rev);
// apply_item through cached statements.
Result<std::string> apply_item_cached(StatementCache& cache, const Envelope& envelope);

}  // namespace noverra::sync_detail
