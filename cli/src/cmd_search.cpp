/*
 * Searches memories from a terminal: the words before --cwd, joined by spaces, form one query, run
 * in the context of the directory's project, and each hit becomes one line of output.
 */
#include "cli.hpp"
#include "noverra/mnem.hpp"
#include "noverra/text.hpp"

namespace noverra::cli {

Status cmd_search(const std::vector<std::string>& all_args) {
    NV_TRY_ASSIGN(Database db, open_store());
    NV_TRY_ASSIGN(std::filesystem::path dir, cwd_option(all_args));
    NV_TRY_ASSIGN(Project project, project_context_for_dir(db, dir));
    // The first element is the subcommand's own name and is skipped, so all_args must hold at
    // least that one.
    std::string query = join(search_words({all_args.begin() + 1, all_args.end()}), " ");
    ToolContext ctx{std::move(project), std::nullopt, db};
    NV_TRY_ASSIGN(auto hits, search_memories(ctx, SearchRequest{.query = query,
                                                                .within = "all",
                                                                .type = std::nullopt,
                                                                .limit = 20,
                                                                .include_proposed = false}));
    std::string text;
    for (const auto& h : hits)
        text += h.memory.id + " [" + scope_label(h.memory) + "] " + h.memory.name + " \xE2\x80\x94 " +
                h.memory.description + "\n";
    out(text);
    return {};
}

}  // namespace noverra::cli
