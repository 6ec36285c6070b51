// The app's version: the project's version, given by the build.
#pragma once

namespace noverra::app {

inline constexpr const char* APP_VERSION = NOVERRA_APP_VERSION;

}  // namespace noverra::app
