#include <csignal>

#include "cli.hpp"
#include "noverra/mcp.hpp"
#include "noverra/platform.hpp"

namespace noverra::cli {

Status cmd_mcp(const std::vector<std::string>&) {
    std::string why;
    auto cwd = current_dir(&why);
    if (!cwd) return Error(why);
    std::filesystem::path dir = *cwd;
    if (auto env = env_var("CLAUDE_PROJECT_DIR")) dir = *env;

    NV_TRY_ASSIGN(Database db, open_database(data_dir()));
    if (auto project = project_context_for_dir(db, dir)) NV_TRY(touch_project(db, project->id));

    // A client that goes away must end the server with an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    McpContext ctx{dir, std::move(db)};
    return mcp_serve(ctx);
}

}  // namespace noverra::cli
