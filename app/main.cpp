// noverra-app: the desktop app. Without flags it opens the window; with --setup it
// runs the first-time setup headless (no display needed) and prints a summary.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "noverra/db.hpp"
#include "state/start.hpp"

#if NOVERRA_HAVE_SHELL
#include "shell/shell.hpp"
#endif

namespace {

using namespace noverra;

bool has_flag(int argc, char** argv, const char* flag) {
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0) return true;
    return false;
}

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

int setup(bool allow_tools) {
    auto summary = app::headless_setup(allow_tools);
    if (!summary) {
        write_stderr("Noverra setup failed: " + summary.error().full_form() + "\n");
        return 1;
    }
    std::fwrite(summary->data(), 1, summary->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int run(int argc, char** argv) {
#if NOVERRA_HAVE_SHELL
    // The window opens the state on a helper thread while the toolkit starts.
    std::unique_ptr<app::AppState> state;
    return app::run_window([&state] { return (state = app::open_app_state()).get(); }, argc, argv);
#else
    (void)argc;
    (void)argv;
    if (!app::open_app_state()) return 1;
    write_stderr("noverra-app: the window is not built yet; use --setup\n");
    return 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // Flags are whole arguments anywhere in the list, the program's path included.
    if (has_flag(argc, argv, "--setup")) return setup(!has_flag(argc, argv, "--no-allow-tools"));
    return run(argc, argv);
}
