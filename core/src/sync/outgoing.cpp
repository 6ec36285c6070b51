// Outgoing changes: what the cloud must learn from this machine, and the record
// of what the cloud holds (sync_state) with the change marks it covers.
#include <algorithm>

#include "noverra/db.hpp"
#include "noverra/sync.hpp"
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

OutgoingItem sealed_deletion(const SyncKey& key, const std::string& id, const std::string& kind,
                             const std::string& natural_key, bool keep_local, std::string local_ref, int64_t ts) {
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
    out.local_ref = std::move(local_ref);
    out.changed_at = ts;
    return out;
}

OutgoingItem sealed_live(const SyncKey& key, const SyncItem& item, int64_t ts) {
    OutgoingItem out;
    out.id = item.id;
    out.ts = ts;
    out.payload = seal_item(key, item.id, sync_detail::live_envelope(item));
    out.kind = item.kind;
    out.natural_key = item.natural_key;
    out.local_ref = item.local_ref;
    out.hash = item.hash;
    out.changed_at = ts;
    return out;
}

}  // namespace

Result<std::vector<OutgoingItem>> collect_outgoing(Database& db, const SyncKey& key) {
    NV_TRY_ASSIGN(SyncStateMap state, load_sync_state(db));
    size_t hashed_rows_seen = 0;
    NV_TRY_ASSIGN(SyncSnapshot snapshot, sync_detail::snapshot_items(
                                             db, key, {.unless_synced = &state, .hashed_rows_seen = &hashed_rows_seen}));
    NV_TRY_ASSIGN(sync_detail::ChangeMarks marks, sync_detail::ChangeMarks::load(db));
    std::vector<OutgoingItem> out;

    for (const auto& [id, item] : snapshot) {
        // A live record keeps no data text when the cloud holds its content.
        if (item.live && item.data_json.empty()) continue;
        auto found = state.find(id);
        const StateRow* row = found == state.end() ? nullptr : &found->second;
        const bool hashed = row && row->hash;
        if (item.live) {
            if (hashed && *row->hash == item.hash) continue;
        } else if (!hashed) {
            continue;
        }
        const int64_t ts = sync_detail::local_change_time_from(marks, item.kind, item.local_ref, row);
        out.push_back(item.live ? sealed_live(key, item, ts)
                                : sealed_deletion(key, id, item.kind, item.natural_key, true, item.local_ref, ts));
    }

    size_t hashed_rows = 0;
    for (const auto& [id, row] : state) hashed_rows += row.hash.has_value();
    // Every row with a hash has its record in the snapshot: nothing vanished.
    if (hashed_rows == hashed_rows_seen) state.clear();
    for (const auto& [id, row] : state) {
        if (!row.hash || snapshot.count(id)) continue;
        const int64_t ts = sync_detail::local_change_time_from(marks, row.kind, row.local_ref, &row);
        out.push_back(sealed_deletion(key, id, row.kind, row.natural_key, false, row.local_ref, ts));
    }

    // Projects before what refers to them; vanished records after the snapshot's
    // items of their kind, as they were appended.
    std::stable_sort(out.begin(), out.end(),
                     [](const OutgoingItem& a, const OutgoingItem& b) { return kind_order_less(a.kind, b.kind); });
    return out;
}

Result<uint64_t> count_outgoing(Database& db, const SyncKey& key) {
    NV_TRY_ASSIGN(SyncSnapshot snapshot, sync_detail::snapshot_items(db, key, {.keep = false}));
    NV_TRY_ASSIGN(SyncStateMap state, load_sync_state(db));
    uint64_t count = 0;
    // The same choice as collect_outgoing, item for item.
    for (const auto& [id, item] : snapshot) {
        auto found = state.find(id);
        const bool hashed = found != state.end() && found->second.hash;
        if (item.live ? !(hashed && *found->second.hash == item.hash) : hashed) ++count;
    }
    for (const auto& [id, row] : state)
        if (row.hash && !snapshot.count(id)) ++count;
    return count;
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
