// noverra-app's window: the real dispatcher and setup step, and the test-only switch.
#include <cstring>

#include "shell/shell.hpp"
#include "state/threads.hpp"

namespace noverra::app {

int run_window(const StateOpener& open_state, int argc, char** argv) {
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
    return run_window(open_state, std::move(options));
}

}  // namespace noverra::app
