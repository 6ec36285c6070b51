// What the cloud tests of the app share: environment variables set for one test
// and put back afterwards, and a service address where nothing answers.
#pragma once

#include "support/env_guard.hpp"

namespace noverra::test {

// Nothing listens there: every request fails without an answer ("offline").
inline constexpr const char* DOWN_URL = "http://127.0.0.1:1";

}  // namespace noverra::test
