// The app's self-update: the maker's manifest names the newest release, its archive
// is downloaded and its minisign signature checked against the key built into the
// app, the verified archive waits in `Updates` until the user installs it, and the
// install replaces the two programs beside the running one and starts the new app.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "noverra/error.hpp"
#include "state/state.hpp"

namespace noverra::app {

// The update state the page shows.
struct UpdateStatus {
    std::string current;                // the running app's version
    std::optional<std::string> ready;   // the version waiting in the ready slot
    std::string location;               // "translocated", "disk_image" or "ok"
};
Json to_json(const UpdateStatus& s);

// Reads the ready slot and where the running program lives. Never fails and never
// waits for a running check.
UpdateStatus read_update_status(AppState& app);

// One update step under the check lock: asks the manifest for a newer release and,
// unless that version is already ready, downloads and verifies its archive, puts it
// into the ready slot and sends `update-ready`. Returns the status read afterwards.
// A failure leaves the ready slot as it was.
Result<UpdateStatus> check_and_download(AppState& app);

// Takes the ready update out of the slot, checks its signature again and replaces
// the programs beside the running executable with the archive's. On failure the
// update goes back into the slot. Success means the new programs are in place.
Status install_ready_update(AppState& app);

// Starts the freshly installed app with this process's arguments and environment,
// then ends this process. Never returns.
[[noreturn]] void relaunch(AppState& app);

}  // namespace noverra::app
