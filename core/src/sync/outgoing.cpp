// Outgoing changes: what the cloud must learn from this machine, and the record
// of what the cloud holds (sync_state) with the change marks it covers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <latch>

#include "noverra/db.hpp"
#include "noverra/sync.hpp"
#include "cloud/internal.hpp"
#include "sync/internal.hpp"

namespace noverra {

namespace {

constexpr const char* MARK_SQL = "SELECT at FROM sync_dirty WHERE kind = ?1 AND ref = ?2";
constexpr const char* UPSERT_STATE_SQL =
    "INSERT INTO sync_state (item_id, kind, natkey, local_ref, hash, ts, rev) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(item_id) DO UPDATE SET kind = excluded.kind, "
    "natkey = excluded.natkey, local_ref = excluded.local_ref, hash = excluded.hash, "
    "ts = excluded.ts, rev = COALESCE(excluded.rev, sync_state.rev)";
constexpr const char* CLEAR_MARK_SQL = "DELETE FROM sync_dirty WHERE kind = ?1 AND ref = ?2 AND at <= ?3";

std::string mark_key(std::string_view kind, std::string_view local_ref) {
    std::string k;
    k.reserve(kind.size() + 1 + local_ref.size());
    k.append(kind).append(1, '\n').append(local_ref);
    return k;
}

int64_t change_time(std::optional<int64_t> mark, const StateRow* row) {
    int64_t t = mark ? *mark : now_unix_ms();
    // A pushed version must be newer than the one the cloud last held, even when
    // this machine's clock or the mark lags behind it.
    if (row && t < row->ts + 1) t = row->ts + 1;
    return t;
}

}  // namespace

namespace sync_detail {

namespace {

// The first eight bytes of an id, zero-filled when it is shorter.
uint64_t head_of(std::string_view id) {
    uint64_t head = 0;
    std::memcpy(&head, id.data(), std::min(id.size(), sizeof head));
    return head;
}

// Item ids are hex digests, so their leading bytes are spread already.
size_t slot_of(std::string_view id) {
    if (id.size() < 16) return std::hash<std::string_view>{}(id);
    uint64_t a = 0, b = 0;
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + 8, 8);
    uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
    return static_cast<size_t>(h ^ (h >> 31));
}

}  // namespace

Result<StateIndex> StateIndex::load(Database& db) {
    StateIndex index;
    // Room for the rows, and for the texts of most (about a hundred bytes each).
    const size_t rows = std::min<size_t>(rows_about(db, "SELECT coalesce(max(rowid), 0) FROM sync_state"), 1 << 20);
    index.entries.reserve(rows);
    index.texts_.reserve(rows * 112);
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT item_id, kind, natkey, local_ref, hash, ts FROM sync_state"));
    while (true) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        Entry e;
        e.at = static_cast<uint32_t>(index.texts_.size());
        for (int col = 0; col < 5; ++col) {
            std::string_view text;
            if (col < 4 || !st.is_null(col)) {
                NV_TRY_ASSIGN(text, st.get_text_view(col));
            }
            e.size[col] = static_cast<uint32_t>(text.size());
            index.texts_ += text;
        }
        e.has_hash = !st.is_null(4);
        NV_TRY_ASSIGN(e.ts, st.get_int(5));
        e.head = head_of(std::string_view(index.texts_).substr(e.at, e.size[0]));
        index.entries.push_back(e);
    }
    index.slots_ = EntrySlots(index.entries.size(), [&](size_t i) { return slot_of(index.id(index.entries[i])); });
    return index;
}

StateIndex::Entry* StateIndex::find(std::string_view item_id) {
    const uint64_t head = head_of(item_id);
    return slots_.find(entries, slot_of(item_id), [&](const Entry& e) { return e.head == head && id(e) == item_id; });
}

StateRow StateIndex::row(const Entry& e) const {
    StateRow r{std::string(text(e, 1)), std::string(text(e, 2)), std::string(text(e, 3)), std::nullopt, e.ts};
    if (e.has_hash) r.hash = std::string(hash(e));
    return r;
}

Result<Statement*> StatementCache::get(const char* sql) {
    for (auto& [text, st] : statements_) {
        if (text != sql) continue;
        st.reset();
        st.clear_bindings();
        return &st;
    }
    NV_TRY_ASSIGN(Statement st, db_.prepare(sql));
    statements_.emplace_back(sql, std::move(st));
    return &statements_.back().second;
}

Result<ChangeMarks> ChangeMarks::load(Database& db) {
    ChangeMarks marks;
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT kind, ref, at FROM sync_dirty"));
    while (true) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(std::string kind, st.get_text(0));
        NV_TRY_ASSIGN(std::string ref, st.get_text(1));
        NV_TRY_ASSIGN(int64_t at, st.get_int(2));
        marks.at_[mark_key(kind, ref)] = at;
    }
    return marks;
}

std::optional<int64_t> ChangeMarks::find(std::string_view kind, std::string_view local_ref) const {
    auto it = at_.find(mark_key(kind, local_ref));
    if (it == at_.end()) return std::nullopt;
    return it->second;
}

int64_t local_change_time_from(const ChangeMarks& marks, std::string_view kind, std::string_view local_ref,
                               const StateRow* row) {
    return change_time(marks.find(kind, local_ref), row);
}

Result<int64_t> local_change_time_cached(StatementCache& cache, std::string_view kind, std::string_view local_ref,
                                         const StateRow* row) {
    NV_TRY_ASSIGN(auto mark, query_int_cached(cache, MARK_SQL, kind, local_ref));
    return change_time(mark, row);
}

Status record_synced_cached(StatementCache& cache, std::string_view item_id, const SyncedInfo& info,
                            std::optional<int64_t> rev) {
    NV_TRY(run_cached(cache, UPSERT_STATE_SQL, item_id, info.kind, info.natural_key, info.local_ref, info.hash,
                      info.ts, rev));
    // A mark set after the covered change stays: that newer edit goes out next time.
    return run_cached(cache, CLEAR_MARK_SQL, info.kind, info.local_ref, info.ts);
}

}  // namespace sync_detail

Result<int64_t> local_change_time(Database& db, std::string_view kind, std::string_view local_ref,
                                  const StateRow* row) {
    sync_detail::StatementCache cache(db);
    return sync_detail::local_change_time_cached(cache, kind, local_ref, row);
}

namespace {

OutgoingItem sealed_deletion(const SyncKey& key, std::string_view id, std::string_view kind,
                             std::string_view natural_key, bool keep_local, std::string_view local_ref, int64_t ts) {
    Envelope env;
    env.kind = kind;
    env.key = natural_key;
    env.deleted = true;
    env.keep_local = keep_local;
    OutgoingItem out;
    out.id = id;
    out.ts = ts;
    out.deleted = true;
    out.payload = seal_item(key, id, write_envelope(env));
    out.kind = kind;
    out.natural_key = natural_key;
    out.local_ref = local_ref;
    out.changed_at = ts;
    return out;
}

OutgoingItem sealed_live(const SyncKey& key, std::string_view id, const sync_detail::Record& record,
                         std::string_view hash, int64_t ts) {
    OutgoingItem out;
    out.id = id;
    out.ts = ts;
    out.payload = seal_item(key, id, sync_detail::live_envelope(record.kind, record.natural_key, record.data_json));
    out.kind = record.kind;
    out.natural_key = record.natural_key;
    out.local_ref = record.local_ref;
    out.hash = std::string(hash);
    out.changed_at = ts;
    return out;
}

// What a walk of the store (or one reader's part of it) decided: the items that
// go out in the order decided, their number, and the state rows some record has.
struct Decided {
    std::vector<OutgoingItem> items;
    uint64_t count = 0;
    std::vector<sync_detail::StateIndex::Entry*> seen;

    void take(Decided&& other) {
        items.insert(items.end(), std::make_move_iterator(other.items.begin()),
                     std::make_move_iterator(other.items.end()));
        count += other.count;
        seen.insert(seen.end(), other.seen.begin(), other.seen.end());
    }
};

// The outgoing decision of each record. It only reads the state and the marks,
// so readers on several threads decide side by side; the rows they find are
// marked seen once they are done. Without marks it only counts.
class Decider {
public:
    Decider(const SyncKey& key, sync_detail::StateIndex& state, const sync_detail::ChangeMarks* marks)
        : key_(key), state_(state), marks_(marks) {}

    // Whether the record of `id` goes out, counted; the row found is noted.
    bool goes_out(std::string_view id, bool live, std::string_view hash, Decided& into) const {
        sync_detail::StateIndex::Entry* entry = state_.find(id);
        if (entry) into.seen.push_back(entry);
        const bool hashed = entry && entry->has_hash;
        if (live ? hashed && state_.hash(*entry) == hash : !hashed) return false;
        ++into.count;
        return true;
    }

    // Seals the item of a record that goes out.
    void seal(std::string_view id, const sync_detail::Record& r, std::string_view hash, Decided& into) const {
        if (!marks_) return;
        const sync_detail::StateIndex::Entry* entry = state_.find(id);
        const std::optional<StateRow> row = entry ? std::optional(state_.row(*entry)) : std::nullopt;
        const int64_t ts = sync_detail::local_change_time_from(*marks_, r.kind, r.local_ref, row ? &*row : nullptr);
        into.items.push_back(r.live ? sealed_live(key_, id, r, hash, ts)
                                    : sealed_deletion(key_, id, r.kind, r.natural_key, true, r.local_ref, ts));
    }

    void decide(std::string_view id, const sync_detail::Record& r, std::string_view hash, Decided& into) const {
        if (goes_out(id, r.live, hash, into)) seal(id, r, hash, into);
    }

    // Chats and ideas are keyed by their own primary keys, so no two of them
    // share an item id and each is decided as it is read.
    void decide_keyed(const sync_detail::Record& r, Decided& into) const {
        decide(sync_detail::half_hex(cloud_detail::sync_item_digest(key_, r.kind, r.natural_key)).view(), r,
               sync_detail::half_hex(sha256(r.data_json)).view(), into);
    }

    // Two project roots can give one natural key, and with it one project,
    // link or share id for two rows: those kinds go through the snapshot's map,
    // where the record read later replaces the earlier, and are decided after
    // every read. Then a row with a hash that no record has: the record vanished
    // from this machine.
    void finish(const SyncSnapshot& shared_ids, Decided& into) const {
        for (const auto& [id, item] : shared_ids)
            decide(id, sync_detail::Record{item.kind, item.natural_key, item.local_ref, item.data_json, item.live},
                   item.hash, into);
        for (sync_detail::StateIndex::Entry* e : into.seen) e->seen = true;
        for (const sync_detail::StateIndex::Entry& e : state_.entries) {
            if (!e.has_hash || e.seen) continue;
            ++into.count;
            if (!marks_) continue;
            const StateRow row = state_.row(e);
            const int64_t ts = sync_detail::local_change_time_from(*marks_, row.kind, row.local_ref, &row);
            into.items.push_back(
                sealed_deletion(key_, state_.id(e), row.kind, row.natural_key, false, row.local_ref, ts));
        }
    }

    bool sealing() const { return marks_ != nullptr; }

private:
    const SyncKey& key_;
    sync_detail::StateIndex& state_;
    const sync_detail::ChangeMarks* marks_;
};

// The outgoing decision over the whole store in one walk on the caller's
// connection.
Status decide_store(Database& db, const SyncKey& key, const Decider& decider, Decided& out) {
    SyncSnapshot shared_ids;
    const sync_detail::SnapshotData keep{.keep = decider.sealing()};
    NV_TRY(sync_detail::for_each_record(db, [&](const sync_detail::Record& r) {
        if (r.kind == "chat" || r.kind == "memory")
            decider.decide_keyed(r, out);
        else
            sync_detail::add_snapshot_item(key, shared_ids, r.kind, std::string(r.natural_key),
                                           std::string(r.local_ref), r.data_json, r.live, keep);
    }));
    decider.finish(shared_ids, out);
    return {};
}

// Projects before what refers to them; vanished records after the snapshot's
// items of their kind, as they were appended.
std::vector<OutgoingItem> in_kind_order(std::vector<OutgoingItem> out) {
    std::stable_sort(out.begin(), out.end(),
                     [](const OutgoingItem& a, const OutgoingItem& b) { return kind_order_less(a.kind, b.kind); });
    return out;
}

// Chats and ideas read on a reader of their own, decided as they are read once
// the sync state is known. Those read before keep only their id and hash until
// it is; the few of them that go out are read again to be sealed: the reader's
// read transaction is still open, so the same rows come in the same order.
class KeyedReader {
public:
    using Read = std::function<Status(Database&, const sync_detail::RecordVisit&)>;

    KeyedReader(const SyncKey& key, const std::atomic<bool>& state_known) : key_(key), state_known_(state_known) {}

    // Reads with `read` and decides; `state_read` tells whether the state was.
    Status run(Database& conn, const Read& read, const Decider& decider, const std::shared_future<bool>& state_read) {
        std::vector<Waiting> waiting;
        NV_TRY(read(conn, [&](const sync_detail::Record& r) {
            if (state_known_.load(std::memory_order_acquire)) {
                decider.decide_keyed(r, decided);
                return;
            }
            waiting.push_back(Waiting{id_of(r), sync_detail::half_hex(sha256(r.data_json)), r.live});
        }));
        if (waiting.empty() || !state_read.get()) return {};
        // They were read first, so their items go first.
        Decided first;
        bool any = false;
        for (Waiting& w : waiting) {
            w.goes_out = decider.goes_out(w.id.view(), w.live, w.hash.view(), first);
            any = any || w.goes_out;
        }
        if (any) {
            size_t at = 0;
            bool same = true;
            NV_TRY(read(conn, [&](const sync_detail::Record& r) {
                if (at >= waiting.size()) return;
                const Waiting& w = waiting[at++];
                if (!w.goes_out) return;
                if (id_of(r).view() != w.id.view()) same = false;
                else decider.seal(w.id.view(), r, w.hash.view(), first);
            }));
            if (!same) return Error("the store changed while it was read for a sync");
        }
        first.take(std::move(decided));
        decided = std::move(first);
        return {};
    }

    Decided decided;

private:
    struct Waiting {
        sync_detail::HalfHex id;
        sync_detail::HalfHex hash;
        bool live = true;
        bool goes_out = false;
    };

    sync_detail::HalfHex id_of(const sync_detail::Record& r) const {
        return sync_detail::half_hex(cloud_detail::sync_item_digest(key_, r.kind, r.natural_key));
    }

    const SyncKey& key_;
    const std::atomic<bool>& state_known_;
};

// Every reader begins its read while the caller holds the store's write lock,
// so all of them read the same state of the store, as one walk would: an idea
// moved to another seq between the reads of two parts is neither lost nor read
// twice. The lock is let go once each has begun.
class SharedRead {
public:
    explicit SharedRead(size_t readers) : begun_(static_cast<std::ptrdiff_t>(readers)) {}

    // On a reader's thread: begins its read transaction and tells the caller.
    Status begin(Database& conn) {
        Status st = conn.exec("BEGIN");
        if (st) st = conn.exec("SELECT 1 FROM sqlite_schema LIMIT 1");
        arrive(st.ok());
        return st;
    }
    // A reader that has no connection.
    void arrive(bool ok) {
        if (!ok) all_begun_.store(false);
        begun_.count_down();
    }
    // On the caller's thread: whether every reader began.
    bool wait_all() {
        begun_.wait();
        return all_begun_.load();
    }

private:
    std::latch begun_;
    std::atomic<bool> all_begun_{true};
};

// collect_outgoing with its reads spread as the count spreads them: the chats,
// the shares and each part of the ideas on connections of their own, while the
// caller's reads the marks, the projects, the links and the sync state. Each
// reader of chats or ideas decides and seals what it read. None when the store
// is too small for it or a reader could not begin: then one walk does it.
using SpreadItems = std::optional<std::vector<OutgoingItem>>;
const SpreadItems NOT_SPREAD;

Result<SpreadItems> collect_spread(Database& db, const SyncKey& key, const sync_detail::CountSpread& how) {
    using namespace sync_detail;
    const std::string file = spread_file(db, how);
    if (file.empty()) return NOT_SPREAD;
    NV_TRY_ASSIGN(std::vector<SeqRange> ranges, idea_parts(db, how));
    if (ranges.empty()) return NOT_SPREAD;
    // Every reader hashes: those functions are bound here, before a reader's
    // thread could wait for the loader. Sealing binds its own on first use, so
    // a sync with nothing to send loads no library for it.
    (void)cloud_detail::sync_item_digest(key, {}, {});
    (void)sha256({});
    if (!db.exec("BEGIN IMMEDIATE")) return NOT_SPREAD;

    SharedRead shared(2 + ranges.size());
    std::promise<bool> go_promise;
    const std::shared_future<bool> go = go_promise.get_future().share();
    auto failed = [&shared] { shared.arrive(false); };
    // The reads that need the projects, once the caller read them.
    auto after_go = [&shared, &go](auto read) {
        return [&shared, &go, read](Database& conn) -> Status {
            NV_TRY(shared.begin(conn));
            if (!go.get()) return {};
            return read(conn);
        };
    };

    StateIndex state;
    ChangeMarks marks;
    const Decider decider(key, state, &marks);
    std::atomic<bool> state_known{false};
    std::promise<bool> state_promise;
    const std::shared_future<bool> state_read = state_promise.get_future().share();
    auto state_done = [&](bool ok) {
        if (ok) state_known.store(true, std::memory_order_release);
        state_promise.set_value(ok);
    };

    ProjectMap projects;
    auto keyed = [&](KeyedReader& reader, KeyedReader::Read read) {
        return after_go(
            [&, read](Database& conn) -> Status { return reader.run(conn, read, decider, state_read); });
    };
    KeyedReader chat_reader(key, state_known);
    Side chat_side;
    start_side(chat_side, file,
               keyed(chat_reader,
                     [&](Database& conn, const RecordVisit& visit) { return read_chats(conn, projects, visit); }),
               failed);
    std::vector<SyncItem> share_items;
    Side share_side;
    start_side(share_side, file, after_go([&](Database& conn) {
                   return read_shares(conn, projects, [&](const Record& r) {
                       share_items.push_back(snapshot_item(key, r.kind, std::string(r.natural_key),
                                                           std::string(r.local_ref), r.data_json, r.live, {}));
                   });
               }),
               failed);
    std::vector<KeyedReader> idea_readers;
    idea_readers.reserve(ranges.size());
    std::vector<Side> idea_sides(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
        idea_readers.emplace_back(key, state_known);
        start_side(idea_sides[i], file, keyed(idea_readers[i], [&, part = ranges[i]](Database& conn, const RecordVisit& visit) {
                       return read_ideas(conn, projects, visit, part);
                   }),
                   failed);
    }

    // The projects, links and shares go through the snapshot's map in the
    // order one walk reads them: projects, links, shares.
    SyncSnapshot shared_ids;
    auto into_shared = [&](const Record& r) {
        add_snapshot_item(key, shared_ids, r.kind, std::string(r.natural_key), std::string(r.local_ref), r.data_json,
                          r.live, {});
    };
    Status marks_status = [&]() -> Status {
        NV_TRY_ASSIGN(marks, ChangeMarks::load(db));
        return {};
    }();
    Status projects_status;
    if (marks_status) projects_status = read_projects(db, projects, into_shared);
    const bool going = marks_status.ok() && projects_status.ok();
    go_promise.set_value(going);
    Status links_status;
    if (going) links_status = read_links(db, projects, into_shared);
    // The sync state of the same moment, read while the readers read.
    Status state_status = [&]() -> Status {
        NV_TRY_ASSIGN(state, StateIndex::load(db));
        return {};
    }();
    const bool all_begun = shared.wait_all();
    state_done(all_begun && state_status.ok());
    (void)commit_or_rollback(db);

    chat_side.thread = {};
    share_side.thread = {};
    for (Side& side : idea_sides) side.thread = {};
    if (!all_begun) return NOT_SPREAD;
    // The first failure in the order of the reads of one walk.
    NV_TRY(state_status);
    NV_TRY(marks_status);
    NV_TRY(projects_status);
    NV_TRY(chat_side.status);
    for (Side& side : idea_sides) NV_TRY(side.status);
    NV_TRY(links_status);
    NV_TRY(share_side.status);

    Decided out = std::move(chat_reader.decided);
    for (KeyedReader& reader : idea_readers) out.take(std::move(reader.decided));
    for (SyncItem& item : share_items) {
        std::string id = item.id;
        shared_ids.insert_or_assign(std::move(id), std::move(item));
    }
    decider.finish(shared_ids, out);
    return std::optional(in_kind_order(std::move(out.items)));
}

}  // namespace

Result<std::vector<OutgoingItem>> sync_detail::collect_outgoing_spread(Database& db, const SyncKey& key,
                                                                        const CountSpread& how) {
    NV_TRY_ASSIGN(auto spread, collect_spread(db, key, how));
    if (spread) return std::move(*spread);
    NV_TRY_ASSIGN(StateIndex state, StateIndex::load(db));
    NV_TRY_ASSIGN(ChangeMarks marks, ChangeMarks::load(db));
    const Decider decider(key, state, &marks);
    Decided out;
    NV_TRY(decide_store(db, key, decider, out));
    return in_kind_order(std::move(out.items));
}

Result<std::vector<OutgoingItem>> collect_outgoing(Database& db, const SyncKey& key) {
    return sync_detail::collect_outgoing_spread(db, key, sync_detail::count_spread());
}

Result<uint64_t> sync_detail::count_outgoing_by_text(Database& db, const SyncKey& key) {
    NV_TRY_ASSIGN(StateIndex state, StateIndex::load(db));
    const Decider decider(key, state, nullptr);
    Decided out;
    NV_TRY(decide_store(db, key, decider, out));
    return out.count;
}

Status record_synced(Database& db, std::string_view item_id, const SyncedInfo& info, std::optional<int64_t> rev) {
    sync_detail::StatementCache cache(db);
    return sync_detail::record_synced_cached(cache, item_id, info, rev);
}

Status clear_sync_state(Database& db) {
    NV_TRY(db.exec("DELETE FROM sync_state;"));
    for (const char* key : {"cloud.cursor", "cloud.last_sync", "cloud.last_report", "cloud.last_error"})
        NV_TRY(db.execute("DELETE FROM settings WHERE key = ?1", key));
    return {};
}

}  // namespace noverra
