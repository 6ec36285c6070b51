// The window of noverra-app: GTK 3 and WebKitGTK showing the embedded web interface,
// the invoke bridge from the page to the dispatcher, events to the page and the
// link opener. This folder is the only code that includes GTK or WebKit.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commands/frame.hpp"
#include "noverra/error.hpp"
#include "state/state.hpp"

namespace noverra::app {

struct WindowOptions {
    // The command dispatcher (dispatch_command; a test host may wrap it).
    std::function<bool(AppState&, std::string_view name, Json args, Reply reply)> dispatch;
    // The setup step, called once on the main thread while the shell starts: when the
    // page first calls a command, or 30 s after the window was made if it never does.
    // A failure ends the loop with exit status 1.
    std::function<Status(AppState&)> setup;
    // Let WebKitWebDriver drive the window. Honoured only in builds with the test
    // switches; nothing else can turn it on.
    bool automation = false;
    // A script a test host puts into the page at document start, after the bridge's, to
    // measure the page from inside. Honoured only in builds with the test switches.
    std::string test_script;
};

// Opens the app's state for the window: the state, or null once it has told the
// user why there is none. Runs on a helper thread while GTK starts.
using StateOpener = std::function<AppState*()>;

// noverra-app's options: `dispatch_command`, `setup_app`, and the test-only switch
// `--automation` read from the arguments in builds with the test switches.
WindowOptions app_window_options(int argc, char** argv);

// Opens the window and runs the event loop on the calling (main) thread until the
// window closes; returns the process's exit status. Without a state no window is
// made. The first form runs noverra-app's options.
int run_window(const StateOpener& open_state, int argc, char** argv);
int run_window(const StateOpener& open_state, WindowOptions options);
int run_window(AppState& app, WindowOptions options);

}  // namespace noverra::app
