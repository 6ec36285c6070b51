/*
 * Prints the briefing built for the project of the chosen directory on standard output, and its
 * figures on standard error so that redirected output holds the briefing alone.
 */
#include "cli.hpp"
#include "noverra/briefing.hpp"

namespace noverra::cli {

Status cmd_briefing(const std::vector<std::string>& all_args) {
    NV_TRY_ASSIGN(Database db, open_store());
    NV_TRY_ASSIGN(auto dir, cwd_option(all_args));
    NV_TRY_ASSIGN(Project project, project_context_for_dir(db, dir));
    NV_TRY_ASSIGN(Briefing b, build_briefing(db, project, briefing_budget(db), false));
    out(b.text + "\n");
    // Tokens are estimated at four bytes each: 6000 bytes show as ~1500.
    err("\n[" + std::to_string(b.text.size()) + " chars, ~" + std::to_string(b.text.size() / 4) + " tokens, " +
        std::to_string(b.included.size()) + " memories included, " + std::to_string(b.omitted) + " omitted]\n");
    return {};
}

}  // namespace noverra::cli
