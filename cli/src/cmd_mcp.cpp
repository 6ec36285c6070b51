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
    // The server lives as long as the session and searches the same pages again
    // and again: reading them through a memory map costs no copy and no system
    // call, and the pages are the system's file cache, shared with the other
    // sessions' servers rather than held privately by each.
    NV_TRY(db.exec("PRAGMA mmap_size = " + std::to_string(MCP_MMAP_BYTES)));
    if (auto project = project_context_for_dir(db, dir)) NV_TRY(touch_project(db, project->id));

    // A client that goes away must end the server with an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    McpContext ctx{dir, std::move(db)};
    return mcp_serve(ctx);
}

}  // namespace noverra::cli
