/*
 * Runs one import on the store with the small page cache and prints its summary as indented JSON.
 */
#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "noverra/import.hpp"

namespace noverra::cli {

Status cmd_import(const std::vector<std::string>&) {
    NV_TRY_ASSIGN(Database db, open_store());
    NV_TRY(use_short_run_cache(db));
    NV_TRY_ASSIGN(ImportSummary s, run_import(db));
    out(to_json(s).dump(2) + "\n");
    return {};
}

}  // namespace noverra::cli
