// Helpers shared by the cloud module's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace noverra::cloud_detail {

// Initialises libsodium; aborts when it cannot (no random source).
void ensure_sodium();

// Two lower-case hex digits per byte, high digit first.
std::string hex_of(const uint8_t* bytes, size_t n);

// "localhost", 127.0.0.0/8 or [::1], letter case ignored.
bool is_loopback_host(std::string host);
// The host part of an address as libcurl reads it; none when it does not parse.
std::optional<std::string> url_host(const std::string& url);

}  // namespace noverra::cloud_detail
