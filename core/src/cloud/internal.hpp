// Helpers shared by the cloud module's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace noverra::cloud_detail {

// Initialises libsodium; aborts when it cannot (no random source).
void ensure_sodium();

// Two lower-case hex digits per byte, high digit first.
std::string hex_of(const uint8_t* bytes, size_t n);

}  // namespace noverra::cloud_detail
