// Turning sync on: which key this machine syncs with, its registration with the
// service, and the first sync; turning it off; showing the recovery code.
#include "noverra/cloud_account.hpp"
#include "noverra/db.hpp"

namespace noverra {

namespace {

Result<std::optional<SyncKey>> stored_key(Database& db) {
    NV_TRY_ASSIGN(auto text, secret_get(db, SECRET_KEY));
    if (!text) return std::optional<SyncKey>();
    NV_TRY_ASSIGN(SyncKey key, parse_sync_key(*text));
    return std::optional<SyncKey>(key);
}

struct KeyChoice {
    SyncKey key{};
    bool register_it = false;  // the account has no key yet
};

Result<KeyChoice> choose_key(const Me& account, const std::optional<std::string>& code,
                             const std::optional<SyncKey>& stored) {
    if (!account.sync.key_id) {
        if (code) {
            NV_TRY_ASSIGN(SyncKey typed, parse_sync_key(*code));
            return KeyChoice{typed, true};
        }
        return KeyChoice{stored ? *stored : new_sync_key(), true};
    }
    const std::string& account_id = *account.sync.key_id;
    if (code) {
        NV_TRY_ASSIGN(SyncKey typed, parse_sync_key(*code));
        if (sync_key_id(typed) != account_id) return Error("wrong_key");
        return KeyChoice{typed, false};
    }
    if (stored && sync_key_id(*stored) == account_id) return KeyChoice{*stored, false};
    return Error("key_needed");
}

}  // namespace

Result<CloudStatus> enable_sync(Database& db, const std::optional<std::string>& code) {
    NV_TRY_ASSIGN(Me account, fetch_account(db));
    NV_TRY_ASSIGN(std::optional<SyncKey> stored, stored_key(db));
    NV_TRY_ASSIGN(KeyChoice choice, choose_key(account, code, stored));
    const std::string chosen_id = sync_key_id(choice.key);
    const std::string recovery = format_sync_key(choice.key);

    if (choice.register_it) {
        // The key is kept here before the account is bound to it: a key
        // registered but stored nowhere would lock every machine out. A retry
        // after a failed registration finds it stored and registers it again.
        if (!stored || sync_key_id(*stored) != chosen_id) NV_TRY(clear_sync_state(db));
        NV_TRY(secret_set(db, SECRET_KEY, recovery));
        NV_TRY_ASSIGN(CloudClient client, authorized_client(db));
        NV_TRY(cloud_call(client, "POST", "/v1/me/key", nlohmann::json{{"key_id", chosen_id}}));
        NV_TRY(clear_sync_state(db));
    }

    NV_TRY_ASSIGN(std::optional<SyncKey> now_stored, stored_key(db));
    if (!now_stored || sync_key_id(*now_stored) != chosen_id) NV_TRY(clear_sync_state(db));
    NV_TRY(secret_set(db, SECRET_KEY, recovery));
    NV_TRY(set_setting(db, "cloud.enabled", "on"));
    // A failed first sync is recorded by the sync itself and shown by the status.
    (void)sync_now(db);
    return build_cloud_status(db, false);
}

Status disable_sync(Database& db) { return set_setting(db, "cloud.enabled", "off"); }

Result<std::string> recovery_code(Database& db) {
    NV_TRY_ASSIGN(auto text, secret_get(db, SECRET_KEY));
    if (!text) return Error("no_key");
    NV_TRY_ASSIGN(SyncKey key, parse_sync_key(*text));
    return format_sync_key(key);
}

}  // namespace noverra
