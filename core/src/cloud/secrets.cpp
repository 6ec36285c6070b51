// Where the cloud's three secrets live: the Secret Service by default, the
// settings table when NOVERRA_SECRETS is "db". Nothing is cached: every call
// asks the store afresh, so the app and `noverra cloud` always agree.

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "noverra/cloud.hpp"
#include "noverra/db.hpp"
#include "noverra/platform.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace {

constexpr const char* DELETE_SETTING = "DELETE FROM settings WHERE key = ?1";

Error store_error(const SecretReply& reply) {
    if (reply.outcome == SecretOutcome::no_data) return Error("keychain: the secret store returned no data");
    if (!reply.message.empty()) return Error("keychain: " + reply.message);
    return Error("keychain: error code " + std::to_string(reply.code));
}

// The files of the connection's database, readable by the user alone: in db
// mode they hold the device token and the sync key. Files made later by SQLite
// (the log and the shared memory) take the database file's mode.
void restrict_database_files(Database& db) {
    const char* name = sqlite3_db_filename(db.handle(), "main");
    if (!name || !*name) return;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string path = std::string(name) + suffix;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
            (void)::chmod(path.c_str(), st.st_mode & 0700);
    }
}

}  // namespace

bool secrets_in_db() {
    auto v = env_var("NOVERRA_SECRETS");
    return v && *v == "db";
}

std::string keychain_account(Database& db, std::string_view key) {
    std::string dir;
    const char* name = sqlite3_db_filename(db.handle(), "main");
    if (name && *name && is_valid_utf8(name)) {
        std::filesystem::path parent = std::filesystem::path(name).parent_path();
        // A bare root has itself as parent: no folder to name.
        if (!parent.empty() && parent != std::filesystem::path(name)) dir = parent.string();
    }
    if (dir.empty()) dir = path_text(data_dir());
    std::string account(key);
    account += '@';
    account += dir;
    return account;
}

Result<std::optional<std::string>> secret_get(Database& db, std::string_view key, const SecretBackend& backend) {
    if (secrets_in_db()) return get_setting(db, key);

    SecretReply reply = backend.lookup(keychain_account(db, key));
    if (reply.outcome == SecretOutcome::ok) {
        if (!is_valid_utf8(reply.data)) return Error("the stored secret " + std::string(key) + " is not valid UTF-8");
        return std::optional<std::string>(std::move(reply.data));
    }
    if (reply.outcome != SecretOutcome::not_found) return store_error(reply);

    // An older value left in the settings moves into the store on first read.
    NV_TRY_ASSIGN(auto row, get_setting(db, key));
    if (!row) return std::optional<std::string>{};
    NV_TRY(secret_set(db, key, *row, backend));
    return row;
}

Status secret_set(Database& db, std::string_view key, std::string_view value, const SecretBackend& backend) {
    if (secrets_in_db()) {
        restrict_database_files(db);
        return set_setting(db, key, value);
    }
    const std::string account = keychain_account(db, key);
    SecretReply reply = backend.add(account, value);
    if (reply.outcome == SecretOutcome::duplicate) reply = backend.update(account, value);
    if (reply.outcome != SecretOutcome::ok) return store_error(reply);
    return db.execute(DELETE_SETTING, key);
}

Status secret_delete(Database& db, std::string_view key, const SecretBackend& backend) {
    NV_TRY(db.execute(DELETE_SETTING, key));
    if (secrets_in_db()) return {};
    SecretReply reply = backend.remove(keychain_account(db, key));
    if (reply.outcome == SecretOutcome::ok || reply.outcome == SecretOutcome::not_found) return {};
    return store_error(reply);
}

Result<std::optional<std::string>> secret_get(Database& db, std::string_view key) {
    return secret_get(db, key, secret_service_backend());
}
Status secret_set(Database& db, std::string_view key, std::string_view value) {
    return secret_set(db, key, value, secret_service_backend());
}
Status secret_delete(Database& db, std::string_view key) { return secret_delete(db, key, secret_service_backend()); }

Result<int64_t> delete_settings_pair(Database& db, std::string_view key_a, std::string_view key_b) {
    NV_TRY(db.execute("DELETE FROM settings WHERE key IN (?1, ?2)", key_a, key_b));
    return db.changes();
}

}  // namespace noverra
