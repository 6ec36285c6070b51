// Applying items that other machines wrote: each is opened, decided by last
// write wins against the local snapshot and the record of what the cloud held,
// and written in its own savepoint inside one transaction.
#include <algorithm>
#include <optional>

#include "noverra/db.hpp"
#include "noverra/sync.hpp"
#include "sync/internal.hpp"

namespace noverra {

namespace {

struct Opened {
    RemoteItem remote;
    Envelope envelope;
};

struct Applied {
    std::string id;
    std::string kind;
    std::string natural_key;
    std::string local_ref;
    bool deleted = false;
    int64_t ts = 0;
    int64_t rev = 0;
};

enum class Decision { record_only, apply, compare };

// The connection keeps its statement journals in memory while applying: each
// item's savepoint would otherwise copy the pages it changes to a temporary
// file. Changing where temporary data lives drops the connection's temporary
// tables, so a connection that has any is left as it is.
bool has_temp_tables(Database& db) {
    auto temps = db.query_int("SELECT count(*) FROM temp.sqlite_master");
    return !temps || temps->value_or(1) != 0;
}

constexpr int64_t TEMP_STORE_MEMORY = 2;

Decision decide(const std::optional<std::string>& remote_hash, const SyncItem* local, const StateRow* row,
                ApplyMode mode) {
    const bool live = local && local->live;
    const bool hashed = row && row->hash;
    if (remote_hash && live && local->hash == *remote_hash) return Decision::record_only;
    if (!remote_hash && !live && !hashed) return Decision::record_only;
    if (live && hashed && *row->hash == local->hash) return Decision::apply;
    if (!live && !hashed) return Decision::apply;
    return mode == ApplyMode::refused ? Decision::apply : Decision::compare;
}

// Whether the pulled version beats the local one. A record without a change
// mark has not changed since it was last synced; with no state row either
// (after a sign-out or a key reset) there is no local change to defend.
Result<bool> pulled_wins(sync_detail::StatementCache& cache, const Opened& item, const std::string& local_ref,
                         const StateRow* row) {
    if (!row) {
        NV_TRY_ASSIGN(auto marked, sync_detail::query_int_cached(
                                       cache, "SELECT 1 FROM sync_dirty WHERE kind = ?1 AND ref = ?2",
                                       item.envelope.kind, local_ref));
        if (!marked) return true;
    }
    NV_TRY_ASSIGN(int64_t t, sync_detail::local_change_time_cached(cache, item.envelope.kind, local_ref, row));
    return item.remote.ts >= t;
}

Status apply_in_transaction(Database& db, const std::vector<Opened>& opened, const SyncSnapshot& snapshot,
                            const SyncStateMap& state, const SyncKey& key, ApplyMode mode, Report& report) {
    sync_detail::StatementCache cache(db);
    auto record_synced = [&cache](std::string_view id, const SyncedInfo& info, std::optional<int64_t> rev) {
        return sync_detail::record_synced_cached(cache, id, info, rev);
    };
    std::vector<Applied> applied;
    for (const Opened& item : opened) {
        const Envelope& env = item.envelope;
        std::optional<std::string> remote_hash;
        if (env.data && !env.deleted) remote_hash = content_hash(*env.data);
        auto found_local = snapshot.find(item.remote.id);
        const SyncItem* local = found_local == snapshot.end() ? nullptr : &found_local->second;
        auto found_row = state.find(item.remote.id);
        const StateRow* row = found_row == state.end() ? nullptr : &found_row->second;
        const std::string local_ref = local ? local->local_ref : row ? row->local_ref : std::string();

        Decision d = decide(remote_hash, local, row, mode);
        if (d == Decision::record_only) {
            NV_TRY(record_synced(item.remote.id, SyncedInfo{env.kind, env.key, local_ref, remote_hash, item.remote.ts},
                                 item.remote.rev));
            continue;
        }
        if (d == Decision::compare) {
            NV_TRY_ASSIGN(bool wins, pulled_wins(cache, item, local_ref, row));
            if (!wins) {
                report.kept_local += 1;
                continue;
            }
            report.conflicts += 1;
        }
        NV_TRY(sync_detail::run_cached(cache, "SAVEPOINT item"));
        auto ref = sync_detail::apply_item_cached(cache, env);
        if (ref) {
            NV_TRY(sync_detail::run_cached(cache, "RELEASE item"));
            NV_TRY(record_synced(item.remote.id, SyncedInfo{env.kind, env.key, *ref, std::nullopt, item.remote.ts},
                                 item.remote.rev));
            applied.push_back(Applied{item.remote.id, env.kind, env.key, *ref, env.deleted, item.remote.ts,
                                      item.remote.rev});
            report.pulled += 1;
        } else {
            NV_TRY(sync_detail::run_cached(cache, "ROLLBACK TO item"));
            NV_TRY(sync_detail::run_cached(cache, "RELEASE item"));
            report.errors += 1;
            report.last_problem = env.kind + ": " + sync_detail::problem_text(ref.error());
        }
    }
    if (applied.empty()) return {};

    // The state rows end with the hash the next collection computes for each
    // record as written here, so nothing applied is pushed straight back.
    NV_TRY_ASSIGN(SyncSnapshot fresh, sync_detail::snapshot_items(db, key, {.keep = false}));
    for (const Applied& a : applied) {
        auto it = fresh.find(a.id);
        std::optional<std::string> hash;
        if (!a.deleted && it != fresh.end() && it->second.live) hash = it->second.hash;
        const std::string ref = it != fresh.end() ? it->second.local_ref : a.local_ref;
        NV_TRY(record_synced(a.id, SyncedInfo{a.kind, a.natural_key, ref, hash, a.ts}, a.rev));
    }
    return {};
}

}  // namespace

Status apply_pulled_items(Database& db, const SyncKey& key, std::vector<RemoteItem> items, ApplyMode mode,
                          Report& report) {
    if (items.empty()) return {};
    std::vector<Opened> opened;
    opened.reserve(items.size());
    for (RemoteItem& remote : items) {
        auto env = open_item(key, remote.id, remote.payload);
        if (!env) {
            report.errors += 1;
            report.last_problem = sync_detail::problem_text(env.error());
            continue;
        }
        opened.push_back(Opened{std::move(remote), std::move(env).value()});
    }
    // Projects before the chats, ideas, links and shares that refer to them; the
    // wire's own deleted flag is not authenticated and is never read.
    std::stable_sort(opened.begin(), opened.end(), [](const Opened& a, const Opened& b) {
        const int ka = kind_position(a.envelope.kind), kb = kind_position(b.envelope.kind);
        if (ka != kb) return ka < kb;
        return a.remote.rev < b.remote.rev;
    });

    NV_TRY_ASSIGN(SyncSnapshot snapshot, sync_detail::snapshot_items(db, key, {.keep = false}));
    NV_TRY_ASSIGN(SyncStateMap state, load_sync_state(db));
    std::optional<ScopedPragma> journals;
    if (!has_temp_tables(db))
        journals.emplace(db, "temp_store", TEMP_STORE_MEMORY, [](int64_t store) { return store == TEMP_STORE_MEMORY; });
    NV_TRY(db.exec("BEGIN DEFERRED"));
    Status done = apply_in_transaction(db, opened, snapshot, state, key, mode, report);
    if (!done) {
        (void)db.exec("ROLLBACK");
        return done;
    }
    return commit_or_rollback(db);
}

}  // namespace noverra
