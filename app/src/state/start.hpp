// The app's two ways in: the headless first-time setup, and the managed state that
// the window (and the test host) run on.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "noverra/db.hpp"
#include "noverra/error.hpp"
#include "state/state.hpp"

namespace noverra::app {

// Imports Claude Code's chats and memory files, installs the plugin (asking for
// the tool permission when `allow_tools`), marks onboarding done and returns the
// summary's text: pretty JSON with sorted keys and a final newline.
Result<std::string> headless_setup(bool allow_tools);

// The app's state as `noverra-app` starts it: the store opened, the automatic sync
// thread started, the managed state built. Null once it has written why to standard
// error ("could not open the Noverra database: ..." when the store cannot be opened).
std::unique_ptr<AppState> open_app_state();

// The managed state on an open store: DataDir is the folder of its file (absolute),
// else `fallback`.
std::unique_ptr<AppState> make_app_state(Database db, const std::filesystem::path& fallback);

}  // namespace noverra::app
