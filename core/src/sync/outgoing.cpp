// Outgoing changes: what the cloud must learn from this machine, and the record
// of what the cloud holds (sync_state) with the change marks it covers.
#include <algorithm>

#include "noverra/db.hpp"
#include "noverra/sync.hpp"

namespace noverra {

Result<int64_t> local_change_time(Database& db, std::string_view kind, std::string_view local_ref,
                                  const StateRow* row) {
    NV_TRY_ASSIGN(auto mark, db.query_int("SELECT at FROM sync_dirty WHERE kind = ?1 AND ref = ?2", kind, local_ref));
    int64_t t = mark ? *mark : now_unix_ms();
    // A pushed version must be newer than the one the cloud last held, even when
    // this machine's clock or the mark lags behind it.
    if (row && t < row->ts + 1) t = row->ts + 1;
    return t;
}

namespace {

OutgoingItem seal_outgoing(const SyncKey& key, const std::string& id, const Envelope& env, std::string local_ref,
                           std::optional<std::string> hash, int64_t ts) {
    OutgoingItem out;
    out.id = id;
    out.ts = ts;
    out.deleted = env.deleted;
    out.payload = seal_item(key, id, write_envelope(env));
    out.kind = env.kind;
    out.natural_key = env.key;
    out.local_ref = std::move(local_ref);
    out.hash = std::move(hash);
    out.changed_at = ts;
    return out;
}

}  // namespace

Result<std::vector<OutgoingItem>> collect_outgoing(Database& db, const SyncKey& key) {
    NV_TRY_ASSIGN(SyncSnapshot snapshot, snapshot_items(db, key));
    NV_TRY_ASSIGN(SyncStateMap state, load_sync_state(db));
    std::vector<OutgoingItem> out;

    for (const auto& [id, item] : snapshot) {
        auto found = state.find(id);
        const StateRow* row = found == state.end() ? nullptr : &found->second;
        const bool hashed = row && row->hash;
        if (item.live) {
            if (hashed && *row->hash == item.hash) continue;
        } else if (!hashed) {
            continue;
        }
        NV_TRY_ASSIGN(int64_t ts, local_change_time(db, item.kind, item.local_ref, row));
        Envelope env;
        env.kind = item.kind;
        env.key = item.natural_key;
        if (item.live) {
            env.data = item.data;
        } else {
            env.deleted = true;
            env.keep_local = true;
        }
        out.push_back(seal_outgoing(key, id, env, item.local_ref,
                                    item.live ? std::optional<std::string>(item.hash) : std::nullopt, ts));
    }

    for (const auto& [id, row] : state) {
        if (!row.hash || snapshot.count(id)) continue;
        NV_TRY_ASSIGN(int64_t ts, local_change_time(db, row.kind, row.local_ref, &row));
        Envelope env;
        env.kind = row.kind;
        env.key = row.natural_key;
        env.deleted = true;
        out.push_back(seal_outgoing(key, id, env, row.local_ref, std::nullopt, ts));
    }

    // Projects before what refers to them; vanished records after the snapshot's
    // items of their kind, as they were appended.
    std::stable_sort(out.begin(), out.end(),
                     [](const OutgoingItem& a, const OutgoingItem& b) { return kind_order_less(a.kind, b.kind); });
    return out;
}

Result<uint64_t> count_outgoing(Database& db, const SyncKey& key) {
    NV_TRY_ASSIGN(SyncSnapshot snapshot, snapshot_items(db, key));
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
    NV_TRY(db.execute("INSERT INTO sync_state (item_id, kind, natkey, local_ref, hash, ts, rev) "
                      "VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(item_id) DO UPDATE SET kind = excluded.kind, "
                      "natkey = excluded.natkey, local_ref = excluded.local_ref, hash = excluded.hash, "
                      "ts = excluded.ts, rev = COALESCE(excluded.rev, sync_state.rev)",
                      item_id, info.kind, info.natural_key, info.local_ref, info.hash, info.ts, rev));
    // A mark set after the covered change stays: that newer edit goes out next time.
    return db.execute("DELETE FROM sync_dirty WHERE kind = ?1 AND ref = ?2 AND at <= ?3", info.kind,
                      info.local_ref, info.ts);
}

Status clear_sync_state(Database& db) {
    NV_TRY(db.exec("DELETE FROM sync_state;"));
    for (const char* key : {"cloud.cursor", "cloud.last_sync", "cloud.last_report", "cloud.last_error"})
        NV_TRY(db.execute("DELETE FROM settings WHERE key = ?1", key));
    return {};
}

}  // namespace noverra
