// Outgoing changes: what the cloud must learn from this machine, and the record
// of what the cloud holds (sync_state) with the change marks it covers.
#include <algorithm>
#include <cstring>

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

// The outgoing decision over the whole store in one walk. With `out` set it
// seals every item that goes out; without it, it only counts them.
class OutgoingScan {
public:
    OutgoingScan(const SyncKey& key, sync_detail::StateIndex& state, const sync_detail::ChangeMarks* marks,
                 std::vector<OutgoingItem>* out)
        : key_(key), state_(state), marks_(marks), out_(out) {}

    Status run(Database& db) {
        // Chats and ideas are keyed by their own primary keys, so no two of them
        // share an item id and each is decided as it is read. Two project roots
        // can give one natural key, and with it one link or share id for two
        // rows: those kinds go through the snapshot's map, where the record read
        // later replaces the earlier.
        SyncSnapshot shared_ids;
        const sync_detail::SnapshotData keep{.keep = out_ != nullptr};
        NV_TRY(sync_detail::for_each_record(db, [&](const sync_detail::Record& r) {
            if (r.kind == "chat" || r.kind == "memory") {
                decide(sync_detail::half_hex(cloud_detail::sync_item_digest(key_, r.kind, r.natural_key)).view(), r,
                       sync_detail::half_hex(sha256(r.data_json)).view());
            } else {
                sync_detail::add_snapshot_item(key_, shared_ids, r.kind, std::string(r.natural_key),
                                               std::string(r.local_ref), r.data_json, r.live, keep);
            }
        }));
        for (auto& [id, item] : shared_ids)
            decide(id, sync_detail::Record{item.kind, item.natural_key, item.local_ref, item.data_json, item.live},
                   item.hash);

        // A row with a hash that no record has: the record vanished from this machine.
        for (const sync_detail::StateIndex::Entry& e : state_.entries) {
            if (!e.has_hash || e.seen) continue;
            ++count_;
            if (!out_) continue;
            const StateRow row = state_.row(e);
            const int64_t ts = sync_detail::local_change_time_from(*marks_, row.kind, row.local_ref, &row);
            out_->push_back(sealed_deletion(key_, state_.id(e), row.kind, row.natural_key, false, row.local_ref, ts));
        }
        return {};
    }

    uint64_t count() const { return count_; }

private:
    void decide(std::string_view id, const sync_detail::Record& r, std::string_view hash) {
        sync_detail::StateIndex::Entry* entry = state_.find(id);
        if (entry) entry->seen = true;
        const bool hashed = entry && entry->has_hash;
        if (r.live ? hashed && state_.hash(*entry) == hash : !hashed) return;
        ++count_;
        if (!out_) return;
        const std::optional<StateRow> row = entry ? std::optional(state_.row(*entry)) : std::nullopt;
        const int64_t ts = sync_detail::local_change_time_from(*marks_, r.kind, r.local_ref, row ? &*row : nullptr);
        out_->push_back(r.live ? sealed_live(key_, id, r, hash, ts)
                               : sealed_deletion(key_, id, r.kind, r.natural_key, true, r.local_ref, ts));
    }

    const SyncKey& key_;
    sync_detail::StateIndex& state_;
    const sync_detail::ChangeMarks* marks_;
    std::vector<OutgoingItem>* out_;
    uint64_t count_ = 0;
};

}  // namespace

Result<std::vector<OutgoingItem>> collect_outgoing(Database& db, const SyncKey& key) {
    NV_TRY_ASSIGN(sync_detail::StateIndex state, sync_detail::StateIndex::load(db));
    NV_TRY_ASSIGN(sync_detail::ChangeMarks marks, sync_detail::ChangeMarks::load(db));
    std::vector<OutgoingItem> out;
    OutgoingScan scan(key, state, &marks, &out);
    NV_TRY(scan.run(db));
    // Projects before what refers to them; vanished records after the snapshot's
    // items of their kind, as they were appended.
    std::stable_sort(out.begin(), out.end(),
                     [](const OutgoingItem& a, const OutgoingItem& b) { return kind_order_less(a.kind, b.kind); });
    return out;
}

Result<uint64_t> sync_detail::count_outgoing_by_text(Database& db, const SyncKey& key) {
    NV_TRY_ASSIGN(StateIndex state, StateIndex::load(db));
    OutgoingScan scan(key, state, nullptr, nullptr);
    NV_TRY(scan.run(db));
    return scan.count();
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
