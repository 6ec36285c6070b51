/*
 * Brings the app up from its data folder, either for one headless setup run or as the state the
 * window runs on. Setup opens the store, imports, installs the plugin and marks onboarding in that
 * order, and the first step that fails ends it with that step's error. The window's path opens the
 * store before it starts the background sync, then moves the connection into AppState, which owns
 * it from there on.
 */
#include "state/start.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "noverra/dashboard.hpp"
#include "noverra/import.hpp"
#include "integration/integration.hpp"
#include "state/auto_sync.hpp"

namespace noverra::app {

Result<std::string> headless_setup(bool allow_tools) {
    const std::filesystem::path dir = data_dir();
    NV_TRY_ASSIGN(Database db, open_database(dir));
    NV_TRY_ASSIGN(ImportSummary imported, run_import(db));
    NV_TRY_ASSIGN(IntegrationStatus integration, install_plugin(dir, allow_tools));
    // Reached only after the import and the plugin install have succeeded: a failure above returns
    // first, and this run leaves the mark unwritten.
    NV_TRY(set_setting(db, "onboarding_done", now_timestamp()));
    NV_TRY_ASSIGN(Overview overview, build_overview(db));

    // nlohmann::json keeps its keys sorted at every level, as the summary wants.
    nlohmann::json summary;
    summary["data_dir"] = path_text(dir);
    summary["imported"] = {{"projects", imported.projects}, {"added", imported.added},
                           {"updated", imported.updated},   {"archived", imported.archived},
                           {"unchanged", imported.unchanged}, {"chats", imported.chats}};
    summary["integration"] = nlohmann::json(to_json(integration));
    summary["memories"] = overview.memories;
    summary["projects"] = overview.projects.size();
    // Invalid UTF-8 in a text becomes replacement characters here; the default handler would make
    // dump throw.
    return summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::unique_ptr<AppState> open_app_state() {
    const std::filesystem::path dir = data_dir();
    auto db = open_database(dir);
    if (!db) {
        write_stderr("could not open the Noverra database: " + db.error().full_form() + "\n");
        return nullptr;
    }
    // Syncs in the background from now on, also while the window is being made.
    if (auto started = start_auto_sync(dir); !started) {
        std::string line = "noverra-app: ";
        line += started.error().full_form();
        line += "\n";
        write_stderr(line);
        return nullptr;
    }
    return make_app_state(std::move(db).value(), dir);
}

std::unique_ptr<AppState> make_app_state(Database db, const std::filesystem::path& fallback) {
    // Reads the file name from the open connection, so it must come before db is moved away below.
    DataDir dir{derive_data_dir(db, fallback)};
    return std::make_unique<AppState>(std::move(dir), std::move(db));
}

}  // namespace noverra::app
