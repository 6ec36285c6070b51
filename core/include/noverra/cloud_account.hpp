// What the user touches of the cloud: signing this machine in with a device
// link, the account record, turning sync on and off, the recovery code, signing
// out, deleting the account, and the cloud status. Part of noverra_cloud; the
// desktop app's cloud commands and `noverra cloud` both call these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "noverra/cloud.hpp"
#include "noverra/error.hpp"
#include "noverra/sqlite.hpp"
#include "noverra/sync.hpp"

namespace noverra {

// ---------------------------------------------------------------------------
// The account record (GET /v1/me) and its cache in `cloud.me`

struct MeSync {
    std::optional<std::string> key_id;  // none until a first machine registered a key
    int64_t items = 0;
    int64_t bytes = 0;
};
struct Me {
    std::optional<std::string> email;
    MeSync sync;
};

// Reads an account record; the JSON reader's message ("missing field `sync`")
// when it does not read as one. Unknown keys are skipped.
Result<Me> read_me(const nlohmann::json& value);
// Compact JSON, keys email, sync {key_id, items, bytes}; absent values as null.
std::string write_me(const Me& me);

// Asks the service for the account record and refreshes `cloud.me` and
// `cloud.email`. Without a token: "signed_out" before any request.
Result<Me> fetch_account(Database& db);
// The record kept in `cloud.me`; none when absent or unreadable. Never fails.
std::optional<Me> cached_account(Database& db);

// ---------------------------------------------------------------------------
// Device sign-in

// The service's answer to POST /v1/link/start.
struct LinkStart {
    std::string code;
    std::string url;
    std::string link_id;
    std::string secret;
    int64_t expires_in = 0;  // seconds
};
// The pending sign-in, kept as the secret `cloud.link`.
struct SignIn {
    std::string code;
    std::string url;
    std::string link_id;
    std::string secret;
    int64_t expires_at = 0;  // Unix milliseconds
};
// What the user compares on the approval page: {code, url}.
struct SignInPrompt {
    std::string code;
    std::string url;
};

Result<LinkStart> read_link_start(const nlohmann::json& value);
// Compact JSON in the order code, url, link_id, secret, expires_at.
std::string write_sign_in(const SignIn& sign_in);
// All five keys required; none when the text does not read.
std::optional<SignIn> read_sign_in(std::string_view text);
// {"code":…,"url":…}, compact.
nlohmann::ordered_json sign_in_prompt_json(const SignInPrompt& prompt);

// The stored sign-in while it has not expired; never fails, deletes nothing.
std::optional<SignIn> pending_sign_in(Database& db);

// The name this machine shows the service: the pretty host name
// (PRETTY_HOSTNAME of /etc/machine-info), else the host name, trimmed; never empty.
std::string device_name();

// Asks the service for a new link for this machine and stores it as the pending
// sign-in (replacing any earlier one). Opens nothing.
Result<SignIn> start_sign_in_link(Database& db);

// What one poll of a pending link learnt.
enum class LinkPoll { waiting, approved };
// Polls the service once for `pending`. On approval the token is stored and the
// account switched as the sign-in rules say; "sign_in_expired" when the service
// answers that the link expired (the stored link is then set to the empty text).
Result<LinkPoll> poll_sign_in_link(Database& db, const SignIn& pending);

// Opens a sign-in page in the user's browser through xdg-open, without a shell.
// Only https: addresses, and http: to this computer; an address starting with
// "-" or holding control characters or blanks is refused.
Status open_sign_in_page(std::string_view url);

// The bodies of the app's two sign-in commands; each opens its own connection
// on the data folder and closes it before returning.
Result<SignInPrompt> sign_in_start(const std::filesystem::path& data_folder);
// True once this machine is signed in; "sign_in_expired" when no unexpired
// sign-in is pending or the service says the link expired.
Result<bool> sign_in_poll(const std::filesystem::path& data_folder);

// Signs this device out at the service when a token is stored (the answer does
// not matter), then forgets the account here (local_sign_out, sync.hpp).
Status cloud_sign_out_remote(Database& db);
// Deletes the account at the service, then signs out here. When the service
// says the token is no longer valid this machine signs out all the same and
// the call still fails with "signed_out"; other failures change nothing here.
Status delete_account(Database& db);

// ---------------------------------------------------------------------------
// Turning sync on and off, the recovery code

struct CloudStatus;

// Settles which key this machine syncs with (a new one on the first machine of
// an account, the stored one, or the typed recovery code `code`), registers it
// when the account has none, stores it, turns sync on, runs one sync and returns
// the status. "invalid_key", "wrong_key", "key_needed", or the account fetch's
// error ("signed_out", "offline", ...).
Result<CloudStatus> enable_sync(Database& db, const std::optional<std::string>& code);
// `cloud.enabled` = "off"; the key, the token and the sync progress stay.
Status disable_sync(Database& db);
// The stored sync key as its canonical recovery code; "no_key" when none is stored.
Result<std::string> recovery_code(Database& db);

// ---------------------------------------------------------------------------
// Cloud status

struct CloudUsage {
    int64_t items = 0;
    int64_t bytes = 0;
};
struct CloudStatus {
    std::string server;
    bool signed_in = false;
    std::optional<std::string> email;
    std::optional<CloudUsage> usage;
    std::optional<bool> account_has_key;
    bool enabled = false;
    bool has_key = false;
    bool syncing = false;
    std::optional<std::string> last_sync_at;
    std::optional<Report> last_report;
    std::optional<std::string> last_error;
    std::optional<uint64_t> pending;
    std::optional<SignInPrompt> sign_in;
    bool offline = false;
};

// The whole cloud state of this machine. With `refresh` the account record is
// fetched from the service (a "signed_out" answer signs this machine out first);
// without, the cached record is used and no request is made.
Result<CloudStatus> build_cloud_status(Database& db, bool refresh);

// The records as JSON with their fourteen (status) and six or seven (report)
// keys in order; every status key is always there, absent values as null.
nlohmann::ordered_json cloud_status_json(const CloudStatus& status);
nlohmann::ordered_json sync_report_json(const Report& report);
// The printed form: indented by two spaces per level, non-ASCII as it is,
// followed by one line break.
std::string cloud_status_text(const CloudStatus& status);
std::string sync_report_text(const Report& report);

}  // namespace noverra
