// Helpers shared by the sync module's sources.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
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

// The first 16 bytes of a digest as 32 lower-case hex digits, the form of item
// ids and content hashes, held in place: the outgoing decision compares one of
// each for every record and keeps text only for the items that go out.
struct HalfHex {
    char digits[32];
    std::string_view view() const { return std::string_view(digits, sizeof digits); }
};
HalfHex half_hex(const Digest& digest);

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

using RecordVisit = std::function<void(const Record&)>;

// Reads every record in the snapshot's order (its six queries) and hands each
// to `visit`; the first database error ends the walk.
Status for_each_record(Database& db, const RecordVisit& visit);

// The walk's reads one by one, for callers that spread them over connections.
// The later ones need the projects that read_projects (topics and projects) found.
struct ProjectInfo {
    std::string key;  // natural key
    bool is_private = false;
};
// The projects read, by local id. Every chat, idea, link and share looks its
// project up here; ids are mostly small numbers given in turn, so those are
// found by their place in an array.
class ProjectMap {
public:
    void set(int64_t id, ProjectInfo info);
    const ProjectInfo* find(int64_t id) const {
        if (id >= 0 && static_cast<uint64_t>(id) < places_.size()) {
            if (const uint32_t place = places_[static_cast<size_t>(id)]) return &infos_[place - 1];
        }
        if (others_.empty()) return nullptr;
        auto it = others_.find(id);
        return it == others_.end() ? nullptr : &it->second;
    }

private:
    std::vector<ProjectInfo> infos_;
    std::vector<uint32_t> places_;  // by id: the place in infos_ + 1, or 0 for none
    std::unordered_map<int64_t, ProjectInfo> others_;  // ids too large for the array
};
// Ideas whose seq lies in [from, to).
struct SeqRange {
    int64_t from = 0;
    int64_t to = 0;
};
Status read_projects(Database& db, ProjectMap& projects, const RecordVisit& visit);
Status read_chats(Database& db, const ProjectMap& projects, const RecordVisit& visit);
// Every idea, or only those of `part`.
Status read_ideas(Database& db, const ProjectMap& projects, const RecordVisit& visit,
                  std::optional<SeqRange> part = std::nullopt);
Status read_links(Database& db, const ProjectMap& projects, const RecordVisit& visit);
Status read_shares(Database& db, const ProjectMap& projects, const RecordVisit& visit);

// Whether the items of a snapshot keep their data text; without it they keep
// only its hash, which is all the decisions need.
struct SnapshotData {
    bool keep = true;
};

// snapshot_items keeping the data text only as `data` says.
Result<SyncSnapshot> snapshot_items(Database& db, const SyncKey& key, const SnapshotData& data);

// The item of one record, the data given as its canonical JSON text.
SyncItem snapshot_item(const SyncKey& key, std::string_view kind, std::string natural_key, std::string local_ref,
                       std::string_view data_json, bool live, const SnapshotData& data);
// build_outgoing_item with the data given as its canonical JSON text.
void add_snapshot_item(const SyncKey& key, SyncSnapshot& map, std::string_view kind, std::string natural_key,
                       std::string local_ref, std::string_view data_json, bool live, const SnapshotData& data);

// An open-addressed table over the numbers of `count` entries held elsewhere,
// at most half full. `home(i)` is where entry i would sit (any number; the
// table masks it).
class EntrySlots {
public:
    EntrySlots() = default;
    template <class Home>
    EntrySlots(size_t count, Home home) {
        size_t size = 16;
        while (size < count * 2) size *= 2;
        slots_.assign(size, 0);
        mask_ = size - 1;
        for (size_t i = 0; i < count; ++i) {
            size_t at = home(i) & mask_;
            while (slots_[at]) at = (at + 1) & mask_;
            slots_[at] = static_cast<uint32_t>(i + 1);
        }
    }

    // The entry placed from `home` for which `is(entry)` holds; null when none.
    template <class Entry, class Is>
    Entry* find(std::vector<Entry>& entries, size_t home, Is is) const {
        for (size_t at = home & mask_;; at = (at + 1) & mask_) {
            const uint32_t e = slots_[at];
            if (!e) return nullptr;
            if (is(entries[e - 1])) return &entries[e - 1];
        }
    }

private:
    std::vector<uint32_t> slots_ = std::vector<uint32_t>(1, 0);  // each an entry's number + 1, or 0 when free
    size_t mask_ = 0;
};

// The state rows by item id in one flat table, their texts side by side in one
// buffer. The outgoing decision looks up every record of the store here, and a
// status in a new process pays for each page of memory it touches first.
class StateIndex {
public:
    struct Entry {
        uint64_t head = 0;  // the id's first bytes: most entries probed on a lookup differ there
        uint32_t at = 0;    // the row's texts in `texts`: id, kind, natural key, local ref, hash
        uint32_t size[5] = {};
        int64_t ts = 0;
        bool has_hash = false;
        bool seen = false;  // some record of the store has this id
    };

    static Result<StateIndex> load(Database& db);
    Entry* find(std::string_view item_id);
    std::string_view id(const Entry& e) const { return text(e, 0); }
    std::string_view hash(const Entry& e) const { return text(e, 4); }
    StateRow row(const Entry& e) const;

    std::vector<Entry> entries;

private:
    std::string_view text(const Entry& e, int col) const {
        size_t at = e.at;
        for (int c = 0; c < col; ++c) at += e.size[c];
        return std::string_view(texts_).substr(at, e.size[col]);
    }

    std::string texts_;
    EntrySlots slots_;
};

// How count_outgoing spreads its reads: the sync state and each part of the
// ideas on a connection of its own, at most `most_parts` parts of at least
// `ideas_per_part` seq values each. No parts: everything on the caller's
// connection, one read after the other.
struct CountSpread {
    int most_parts = 0;
    int64_t ideas_per_part = 2500;
};
// The store's file when its reads can be spread as `how` says: a file, parts
// to spread over and no open transaction on `db`; empty otherwise.
std::string spread_file(Database& db, const CountSpread& how);
// The seq ranges the ideas are read in, as `how` says; none when the ideas are
// too few to be worth another connection.
Result<std::vector<SeqRange>> idea_parts(Database& db, const CountSpread& how);
// About how many rows a rowid table holds, from its highest rowid (rows get the
// next one), capped; 0 when that cannot be read. Room reserved for them spares a
// growing vector its copies: one that doubles as it fills touches about twice
// the memory, and a new process pays for each page it touches first.
size_t rows_about(Database& db, const char* highest_rowid_sql);
// The page cache of a connection that reads its part of the store once.
extern const int64_t READER_CACHE_KIB;
// Another connection to the store's file, reading through a small page cache.
Result<Database> open_side_reader(const std::string& file);

// One read run on a connection of its own, on a thread of its own; `opened`
// false leaves the read to the caller's connection.
struct Side {
    std::jthread thread;
    bool opened = false;
    Status status;
};
// `failed` runs instead of `read` when no connection or no thread was to be
// had: on the side's thread, or on the caller's when no thread started.
template <class Read, class Failed>
void start_side(Side& side, const std::string& file, Read read, Failed failed) {
    try {
        side.thread = std::jthread([&side, file, read, failed]() mutable {
            auto reader = open_side_reader(file);
            if (!reader) {
                failed();
                return;
            }
            side.opened = true;
            side.status = read(*reader);
        });
    } catch (const std::system_error&) {
        failed();
    }
}
template <class Read>
void start_side(Side& side, const std::string& file, Read read) {
    start_side(side, file, std::move(read), [] {});
}

// `started` runs on the caller's thread once the count's own threads run and
// the functions of the cloud's libraries it hashes with are bound: a thread
// that loads a library holds the dynamic loader's lock, and starting a thread
// or binding a function waits for that lock. The status sends its account
// request (which loads libcurl the first time) from there.
Result<uint64_t> count_outgoing_spread(Database& db, const SyncKey& key, const CountSpread& how,
                                       const std::function<void()>& started = {});
// collect_outgoing with its reads spread as `how` says, each reader deciding
// and sealing what it read; the items and their order are those of one walk.
Result<std::vector<OutgoingItem>> collect_outgoing_spread(Database& db, const SyncKey& key, const CountSpread& how);
// The spread count_outgoing uses on this computer.
CountSpread count_spread();
// The same count on the caller's connection alone, comparing ids and hashes as
// the texts stored: for state rows in a form this machine does not write.
Result<uint64_t> count_outgoing_by_text(Database& db, const SyncKey& key);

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
