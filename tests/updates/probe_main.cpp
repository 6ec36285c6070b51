// A stand-in for noverra-app in the relaunch test: the managed state on NOVERRA_HOME,
// then check_updates and install_update through the dispatcher, exactly as the page
// calls them. A successful install never comes back: the new app replaces this one.
#include <cstdio>

#include "commands/frame.hpp"
#include "noverra/db.hpp"
#include "state/start.hpp"

int main() {
    using namespace noverra;
    auto dir = data_dir();
    auto db = open_database(dir);
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().full_form().c_str());
        return 2;
    }
    auto app = app::make_app_state(std::move(db).value(), dir);
    app::Answer check = app::invoke_now(*app, "check_updates", app::Json::object());
    std::printf("check_updates: %s\n", check.text.c_str());
    std::fflush(stdout);
    if (!check.ok) return 3;
    app::Answer install = app::invoke_now(*app, "install_update", app::Json::object());
    std::printf("install_update: %s\n", install.text.c_str());
    return 4;
}
