// The Noverra Cloud client: where the cloud secrets live, and the HTTP client
// that speaks to the service. Built as its own library (noverra_cloud) so that
// programs without cloud code never load libcurl or libsecret.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "noverra/cloud_crypto.hpp"
#include "noverra/error.hpp"
#include "noverra/sqlite.hpp"

namespace noverra {

// ---------------------------------------------------------------------------
// Secret storage: the device token, the sync key and the pending sign-in

inline constexpr std::string_view SECRET_TOKEN = "cloud.token";
inline constexpr std::string_view SECRET_KEY = "cloud.key";
inline constexpr std::string_view SECRET_LINK = "cloud.link";
// The service name of every stored secret.
inline constexpr std::string_view SECRET_SERVICE_NAME = "Noverra Cloud";

// What a secret store answered for one item.
enum class SecretOutcome {
    ok,         // done; a lookup carries the bytes
    not_found,  // no item with that account
    duplicate,  // an add met an existing item
    no_data,    // a lookup succeeded without giving the bytes
    failed,     // anything else; `message` says what
};
struct SecretReply {
    SecretOutcome outcome = SecretOutcome::ok;
    std::string data;     // a lookup's bytes
    std::string message;  // for `failed`: the store's own text, may be empty
    int code = 0;         // for `failed`: the store's error number
};

// A store of secrets keyed by account name (service SECRET_SERVICE_NAME). The
// system's is the Secret Service; tests pass their own.
struct SecretBackend {
    std::function<SecretReply(const std::string& account)> lookup;
    std::function<SecretReply(const std::string& account, std::string_view data)> add;
    std::function<SecretReply(const std::string& account, std::string_view data)> update;
    std::function<SecretReply(const std::string& account)> remove;
};

// The Secret Service through libsecret. A session without one fails every call.
const SecretBackend& secret_service_backend();

// True when NOVERRA_SECRETS is exactly "db": the secrets then live in `settings`.
bool secrets_in_db();
// "{key}@{folder of the connection's database}", the data folder when unknown.
std::string keychain_account(Database& db, std::string_view key);

Result<std::optional<std::string>> secret_get(Database& db, std::string_view key);
Status secret_set(Database& db, std::string_view key, std::string_view value);
Status secret_delete(Database& db, std::string_view key);
// The same through a given store instead of the Secret Service.
Result<std::optional<std::string>> secret_get(Database& db, std::string_view key, const SecretBackend& backend);
Status secret_set(Database& db, std::string_view key, std::string_view value, const SecretBackend& backend);
Status secret_delete(Database& db, std::string_view key, const SecretBackend& backend);

// Removes two plain settings that go together; the number of rows removed.
Result<int64_t> delete_settings_pair(Database& db, std::string_view key_a, std::string_view key_b);

// ---------------------------------------------------------------------------
// HTTP client

// A failed cloud request. It travels in Error::detail; the error's text is `code`.
struct ApiError {
    uint16_t status = 0;  // the answer's HTTP status, 0 without an answer
    std::string code;     // "offline", "http_error", "signed_out" or the service's code
    std::string message;
};

Error api_error(uint16_t status, std::string code, std::string message);
// The ApiError inside an error, or null when it holds none.
const ApiError* find_api_error(const Error& error);

inline constexpr int64_t CLOUD_CALL_TIMEOUT_MS = 30'000;
inline constexpr size_t CLOUD_MAX_ANSWER_BYTES = 10 * 1024 * 1024;

struct HttpAgent;  // libcurl's handle with the client's fixed settings
struct HttpAgentDeleter {
    void operator()(HttpAgent* agent) const;
};

// One per operation; its connections are pooled for that operation only.
struct CloudClient {
    std::string base;                  // no trailing "/"
    std::optional<std::string> token;  // the bearer token; none for the sign-in link calls
    std::unique_ptr<HttpAgent, HttpAgentDeleter> agent;
    // The limit of one call as a whole (resolving, connecting, sending, reading).
    // Tests shorten it.
    int64_t timeout_ms = CLOUD_CALL_TIMEOUT_MS;
};

// NOVERRA_CLOUD_URL when set and not empty, else the setting `cloud.server`,
// else the built-in address; trailing "/" removed. Never fails.
std::string cloud_server_url(Database& db);
CloudClient cloud_client(std::string_view base, std::optional<std::string> token);
// A client with the stored token; "signed_out" (401) when there is none.
Result<CloudClient> authorized_client(Database& db);
Result<CloudClient> authorized_client(Database& db, const SecretBackend& backend);

enum class HttpMethod { get, post, del };

// One request: DELETE and GET without a body, POST with `body` (or {}) as compact
// JSON. Answers of 400 and above fail with their ApiError; a success gives the
// body text, at most 10 MiB. A plain http:// base is refused before any request
// unless it names this computer (loopback).
Result<std::string> cloud_request(CloudClient& client, HttpMethod method, std::string_view path,
                                  const nlohmann::json* body = nullptr);
// cloud_request with the method by name ("DELETE", anything else is a POST) and
// the successful body read as one JSON value.
Result<nlohmann::json> cloud_call(CloudClient& client, std::string_view method, std::string_view path,
                                  const std::optional<nlohmann::json>& body = std::nullopt);

}  // namespace noverra
