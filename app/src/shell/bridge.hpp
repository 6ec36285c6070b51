// The page side of the window, without GTK: the script the window puts into its own
// page, the checks every message from the page passes before anything runs, the
// links the opener may hand to the desktop, and the script that delivers an event.
#pragma once

#include <string>
#include <string_view>

#include "noverra/error.hpp"
#include "state/state.hpp"

namespace noverra::app {

// The app's own origin and page; the window shows nothing else with the bridge.
inline constexpr std::string_view APP_ORIGIN = "noverra://localhost";
inline constexpr std::string_view START_PAGE = "noverra://localhost/index.html";
// The name the page posts its messages to.
inline constexpr std::string_view MESSAGE_HANDLER = "noverra";

// True for the app's origin and any page under it.
bool is_app_uri(std::string_view uri);

// One message from the page, checked.
struct BridgeMessage {
    enum class Kind { Invoke, Open };
    Kind kind = Kind::Invoke;
    std::string name;  // Invoke: the command
    Json args;         // Invoke: the arguments object
    std::string url;   // Open: the link
};

// Reads a message posted while the view showed `view_uri`; refused (an error) unless
// the view shows the app's page and the message carries the per-start key.
Result<BridgeMessage> read_message(std::string_view view_uri, std::string_view key, std::string_view text);

// Only web, mail and telephone links go to the desktop's handler.
bool link_allowed(std::string_view url);

// The user script run at the start of the app's page: defines window.__NOVERRA__
// (invoke, listen) with the key inside, and the link opener's click handler.
std::string bridge_script(std::string_view key);

// The script that hands one event to the page's listeners; invalid UTF-8 in the
// payload is replaced.
std::string event_script(std::string_view event, const Json& payload);

}  // namespace noverra::app
