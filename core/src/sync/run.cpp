// One sync: pull everything the cloud stored since the cursor, apply it, save
// the cursor, push this machine's changes in batches, store the report.
#include <charconv>
#include <future>
#include <optional>
#include <system_error>
#include <mutex>
#include <unordered_map>

#include "noverra/db.hpp"
#include "noverra/sync.hpp"
#include "sync/internal.hpp"

namespace noverra {

using json = nlohmann::json;

namespace {

// One per process: syncs of one process run one at a time.
std::mutex& sync_lock() {
    static std::mutex lock;
    return lock;
}

int64_t parse_cursor(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    return value;
}

Result<json> post(CloudClient& client, std::string_view path, const json& body) {
    NV_TRY_ASSIGN(std::string text, cloud_request(client, HttpMethod::post, path, &body));
    return sync_detail::parse_strict(text);
}

Status push_batch(Database& db, const SyncKey& key, CloudClient& client, const std::string& key_id,
                  const OutgoingItem* begin, const OutgoingItem* end, Report& report) {
    json items = json::array();
    std::unordered_map<std::string_view, const OutgoingItem*> by_id;
    for (const OutgoingItem* it = begin; it != end; ++it) {
        items.push_back(json{{"deleted", it->deleted}, {"id", it->id}, {"payload", it->payload}, {"ts", it->ts}});
        by_id.emplace(it->id, it);
    }
    NV_TRY_ASSIGN(json answer, post(client, "/v1/sync/push", json{{"items", std::move(items)}, {"key_id", key_id}}));
    NV_TRY_ASSIGN(PushResult result, read_push_result(answer));
    // One transaction for the batch's records: a record lost with it only sends
    // its item again.
    NV_TRY(db.exec("BEGIN IMMEDIATE"));
    uint64_t recorded = 0;
    Status done = [&]() -> Status {
        sync_detail::StatementCache cache(db);
        for (const Accepted& a : result.accepted) {
            auto found = by_id.find(a.id);
            if (found == by_id.end()) continue;
            const OutgoingItem& item = *found->second;
            NV_TRY(sync_detail::record_synced_cached(
                cache, item.id, SyncedInfo{item.kind, item.natural_key, item.local_ref, item.hash, item.changed_at},
                a.rev));
            recorded += 1;
        }
        return {};
    }();
    if (done) done = commit_or_rollback(db);
    if (!done) {
        if (db.in_transaction()) (void)db.exec("ROLLBACK");
        return done;
    }
    report.pushed += recorded;
    report.conflicts += result.rejected.size();
    return apply_pulled_items(db, key, std::move(result.rejected), ApplyMode::refused, report);
}

}  // namespace

Result<Report> sync_run(Database& db, const SyncKey& key, CloudClient& client, const SyncHooks& hooks) {
    Report report;
    // Every accepted item is recorded by statements that commit on their own; a
    // record lost to a power cut only sends that item again, so these commits do
    // not wait for the disk.
    RelaxedSync relaxed(db);
    NV_TRY_ASSIGN(auto cursor_text, get_setting(db, "cloud.cursor"));
    int64_t cursor = parse_cursor(cursor_text.value_or(std::string()));

    // While the pull is out, the outgoing items are collected on another thread;
    // the store's connection is left to it meanwhile. A pull that brings nothing
    // changes no record, so they are what a collection after the apply finds;
    // otherwise they are collected again then. A hook after the apply may change
    // records, so with one the collection waits for it.
    std::future<Result<std::vector<OutgoingItem>>> early;
    if (!hooks.after_apply) {
        try {
            early = std::async(std::launch::async, [&db, &key] { return collect_outgoing(db, key); });
        } catch (const std::system_error&) {
            // No thread to be had: collected after the apply.
        }
    }
    auto pulled = [&]() -> Result<std::vector<RemoteItem>> {
        std::vector<RemoteItem> items;
        while (true) {
            NV_TRY_ASSIGN(json answer, post(client, "/v1/sync/pull", json{{"limit", PULL_LIMIT}, {"since", cursor}}));
            NV_TRY_ASSIGN(PullPage page, read_pull_page(answer));
            for (RemoteItem& item : page.items) {
                cursor = std::max(cursor, item.rev);
                items.push_back(std::move(item));
            }
            if (page.items.empty() || !page.more) return items;
        }
    }();
    std::optional<Result<std::vector<OutgoingItem>>> collected;
    if (early.valid()) collected = early.get();
    NV_TRY(pulled);
    const bool pulled_nothing = pulled->empty();

    NV_TRY(apply_pulled_items(db, key, std::move(pulled).value(), ApplyMode::pulled, report));
    if (hooks.after_apply) NV_TRY(hooks.after_apply());
    // Saved only once the apply committed: a failure before this point pulls the
    // same items again next time.
    NV_TRY(set_setting(db, "cloud.cursor", std::to_string(cursor)));

    if (!pulled_nothing || !collected || !collected->ok()) collected = collect_outgoing(db, key);
    NV_TRY_ASSIGN(std::vector<OutgoingItem> outgoing, std::move(*collected));
    const std::string key_id = sync_key_id(key);
    for (size_t start = 0; start < outgoing.size(); start += PUSH_BATCH) {
        const size_t stop = std::min(outgoing.size(), start + PUSH_BATCH);
        NV_TRY(push_batch(db, key, client, key_id, outgoing.data() + start, outgoing.data() + stop, report));
    }

    report.at = now_timestamp();
    NV_TRY(set_setting(db, "cloud.last_sync", report.at));
    NV_TRY(set_setting(db, "cloud.last_report", write_report(report)));
    NV_TRY(db.execute("DELETE FROM settings WHERE key = ?1", "cloud.last_error"));
    return report;
}

Status local_sign_out(Database& db) {
    NV_TRY(clear_sync_state(db));
    NV_TRY(db.execute("DELETE FROM settings WHERE key = ?1", "cloud.me"));
    NV_TRY(secret_delete(db, SECRET_LINK));
    NV_TRY(db.execute("DELETE FROM settings WHERE key = ?1", "cloud.enabled"));
    NV_TRY(secret_delete(db, SECRET_TOKEN));
    return secret_delete(db, SECRET_KEY);
}

bool sync_in_progress() {
    std::unique_lock<std::mutex> probe(sync_lock(), std::try_to_lock);
    return !probe.owns_lock();
}

Result<Report> sync_now(Database& db, const SyncHooks& hooks) {
    std::lock_guard<std::mutex> held(sync_lock());

    auto token = secret_get(db, SECRET_TOKEN);
    if (!token || !token.value()) return Error("signed_out");
    NV_TRY_ASSIGN(auto key_text, secret_get(db, SECRET_KEY));
    if (!key_text) return Error("key_needed");
    NV_TRY_ASSIGN(SyncKey key, parse_sync_key(*key_text));
    NV_TRY_ASSIGN(CloudClient client, authorized_client(db));

    auto report = sync_run(db, key, client, hooks);
    if (report) return report;

    const ApiError* api = find_api_error(report.error());
    const std::string code = api ? api->code : "sync_failed";
    NV_TRY(set_setting(db, "cloud.last_error", code));
    if (code == "no_key" || code == "key_changed") {
        NV_TRY(set_setting(db, "cloud.enabled", "off"));
        NV_TRY(secret_delete(db, SECRET_KEY));
        NV_TRY(clear_sync_state(db));
        NV_TRY(set_setting(db, "cloud.last_error", code));
    } else if (code == "signed_out") {
        NV_TRY(local_sign_out(db));
    }
    return std::move(report).error();
}

}  // namespace noverra
