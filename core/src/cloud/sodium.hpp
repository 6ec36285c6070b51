// libsodium is set up once per process before its first use.
#pragma once

namespace noverra::cloud_detail {

// Initialises libsodium; aborts when it cannot (no random source).
void ensure_sodium();

}  // namespace noverra::cloud_detail
