// Helpers shared by the cloud module's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "noverra/cloud.hpp"
#include "noverra/cloud_account.hpp"
#include "noverra/cloud_crypto.hpp"

namespace noverra::cloud_detail {

// Initialises libsodium; aborts when it cannot (no random source).
void ensure_sodium();

// Two lower-case hex digits per byte, high digit first.
std::string hex_of(const uint8_t* bytes, size_t n);

// The whole digest whose first 16 bytes in hex are sync_item_id.
Digest sync_item_digest(const SyncKey& key, std::string_view kind, std::string_view natural_key);

// The stored device token; "signed_out" (401) when there is none.
Result<std::string> bearer_token(Database& db, const SecretBackend& backend);

// fetch_account in two steps, for a caller with other work while the request
// is out: loading the HTTP client and the round trip run on a thread of their
// own, and finish() waits for the answer and stores it as fetch_account does.
class AccountFetch {
public:
    // Reads the token and the service's address, and sends the request.
    explicit AccountFetch(Database& db);
    Result<Me> finish(Database& db);

private:
    std::optional<Error> unsent_;  // why no request went out
    std::string base_;
    std::string token_;
    std::future<Result<std::string>> answer_;
};

// "localhost", 127.0.0.0/8 or [::1], letter case ignored.
bool is_loopback_host(std::string host);
// The host part of an address as libcurl reads it; none when it does not parse.
std::optional<std::string> url_host(const std::string& url);

}  // namespace noverra::cloud_detail
