// The cloud sync engine: turning the store into sync items, working out what the
// cloud must learn, applying what other machines wrote, and one whole sync run.
// Part of the noverra_cloud library.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "noverra/cloud.hpp"
#include "noverra/cloud_crypto.hpp"
#include "noverra/error.hpp"
#include "noverra/sqlite.hpp"

namespace noverra {

// ---------------------------------------------------------------------------
// Sync items and the local snapshot

// The five kinds in their fixed order; the position orders items everywhere.
inline constexpr std::string_view SYNC_KINDS[] = {"project", "chat", "memory", "link", "share"};
// 0..4, or -1 for a kind that is none of the five.
int kind_position(std::string_view kind);
bool kind_order_less(std::string_view a, std::string_view b);

// The project's root with the home folder written as "~".
std::string home_relative_key(std::string_view root);
// The inverse: "~" and "~/..." back to an absolute path under the home folder.
std::string expand_home(std::string_view key);

// Compact JSON with sorted keys and fixed escaping; the same bytes on every machine.
std::string canonical_json(const nlohmann::json& value);
// 32 lower-case hex characters of the SHA-256 of the canonical JSON.
std::string content_hash(const nlohmann::json& data);

struct SyncItem {
    std::string id;
    std::string natural_key;
    std::string local_ref;
    std::string hash;
    std::string data_json;  // the canonical JSON text of the data object
    std::string kind;
    bool live = true;
};
using SyncSnapshot = std::unordered_map<std::string, SyncItem>;

struct StateRow {
    std::string kind;
    std::string natural_key;
    std::string local_ref;
    std::optional<std::string> hash;  // none once the item is deleted in the cloud
    int64_t ts = 0;
};
using SyncStateMap = std::unordered_map<std::string, StateRow>;

void build_outgoing_item(const SyncKey& key, SyncSnapshot& map, std::string kind, std::string natural_key,
                         std::string local_ref, nlohmann::json data, bool live);
// Reads only; the first database error and no snapshot on failure.
Result<SyncSnapshot> snapshot_items(Database& db, const SyncKey& key);
Result<SyncStateMap> load_sync_state(Database& db);

// ---------------------------------------------------------------------------
// Outgoing changes and bookkeeping

struct OutgoingItem {
    std::string id;
    int64_t ts = 0;
    bool deleted = false;
    std::string payload;
    std::string kind;
    std::string natural_key;
    std::string local_ref;
    std::optional<std::string> hash;
    int64_t changed_at = 0;
};

struct SyncedInfo {
    std::string kind;
    std::string natural_key;
    std::string local_ref;
    std::optional<std::string> hash;
    int64_t ts = 0;
};

Result<std::vector<OutgoingItem>> collect_outgoing(Database& db, const SyncKey& key);
// How many items collect_outgoing would give, without sealing any of them.
Result<uint64_t> count_outgoing(Database& db, const SyncKey& key);
// The version time of a local record: its change mark, floored at the state
// row's ts + 1. A record without a mark has not changed since it was synced.
Result<int64_t> local_change_time(Database& db, std::string_view kind, std::string_view local_ref,
                                  const StateRow* row);
Status record_synced(Database& db, std::string_view item_id, const SyncedInfo& info, std::optional<int64_t> rev);
Status clear_sync_state(Database& db);

// ---------------------------------------------------------------------------
// Wire records

struct RemoteItem {
    std::string id;
    int64_t rev = 0;
    int64_t ts = 0;
    std::string device;
    bool deleted = false;
    std::string payload;
};
struct PullPage {
    std::vector<RemoteItem> items;
    bool more = false;
};
struct Accepted {
    std::string id;
    int64_t rev = 0;
};
struct PushResult {
    std::vector<Accepted> accepted;
    std::vector<RemoteItem> rejected;
};
struct Report {
    uint64_t pulled = 0;
    uint64_t pushed = 0;
    uint64_t conflicts = 0;
    uint64_t kept_local = 0;
    uint64_t errors = 0;
    std::optional<std::string> last_problem;
    std::string at;
};

Result<PullPage> read_pull_page(const nlohmann::json& value);
Result<PushResult> read_push_result(const nlohmann::json& value);
Result<Report> read_report(const nlohmann::json& value);
std::string write_report(const Report& report);

// ---------------------------------------------------------------------------
// Applying pulled items

enum class ApplyMode { pulled = 0, refused = 1 };

// One deferred transaction with a savepoint per written item. On error nothing
// of the call stays in the database; counters already changed stay changed.
Status apply_pulled_items(Database& db, const SyncKey& key, std::vector<RemoteItem> items, ApplyMode mode,
                          Report& report);

// Writes one winning item into the store; the record's local ref.
Result<std::string> apply_item(Database& db, const Envelope& envelope);
Result<std::optional<int64_t>> project_id_by_root(Database& db, std::string_view key);
Result<int64_t> project_for_root(Database& db, std::string_view key);
Result<std::optional<std::string>> local_ref_for(Database& db, std::string_view kind, std::string_view key);
Status rename_memory_id(Database& db, std::string_view from, std::string_view to);
Status replace_project_topics(Database& db, int64_t project_id, const std::vector<std::string>& topics);

// ---------------------------------------------------------------------------
// Sync run

inline constexpr int64_t PULL_LIMIT = 500;
inline constexpr size_t PUSH_BATCH = 200;

// Test seams of one run; production callers leave them empty.
struct SyncHooks {
    // Runs after the pulled list was applied and committed, before the cursor is
    // saved; an error ends the run there (a crash in that gap).
    std::function<Status()> after_apply;
};

// Forgets the account on this machine; sends nothing.
Status local_sign_out(Database& db);
Result<Report> sync_run(Database& db, const SyncKey& key, CloudClient& client, const SyncHooks& hooks = {});
// The entry of every caller: one sync per process at a time.
Result<Report> sync_now(Database& db, const SyncHooks& hooks = {});
// True while a sync of this process runs (the status only tries the lock).
bool sync_in_progress();

}  // namespace noverra
