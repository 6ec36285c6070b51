// noverra-app's window: the real dispatcher and setup step, and the test-only switch.
#include <cstring>

#include "shell/shell.hpp"
#include "state/threads.hpp"

namespace noverra::app {

WindowOptions app_window_options(int argc, char** argv) {
    WindowOptions options;
    options.dispatch = dispatch_command;
    options.setup = [](AppState& a) { return setup_app(a); };
#ifdef NOVERRA_TEST_SWITCHES
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
#else
    (void)argc;
    (void)argv;
#endif
    return options;
}

int run_window(const StateOpener& open_state, int argc, char** argv) {
    return run_window(open_state, app_window_options(argc, argv));
}

}  // namespace noverra::app
