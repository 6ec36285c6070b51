#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "noverra/import.hpp"

namespace noverra::cli {

Status cmd_import(const std::vector<std::string>&) {
    NV_TRY_ASSIGN(Database db, open_store());
    NV_TRY(use_short_run_cache(db));
    NV_TRY_ASSIGN(ImportSummary s, run_import(db));
    nlohmann::ordered_json j;
    j["projects"] = s.projects;
    j["added"] = s.added;
    j["updated"] = s.updated;
    j["archived"] = s.archived;
    j["unchanged"] = s.unchanged;
    j["chats"] = s.chats;
    out(j.dump(2) + "\n");
    return {};
}

}  // namespace noverra::cli
