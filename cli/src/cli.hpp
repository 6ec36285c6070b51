// The entry of the `noverra` command line: dispatch, usage, error printing and
// the subcommands that run in a terminal.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "noverra/db.hpp"
#include "noverra/error.hpp"

namespace noverra::cli {

inline constexpr const char* VERSION = "0.6.10";

// The usage text, without a final newline.
const std::string& usage_text();
// Runs the subcommand named by args[0]; returns its outcome.
Status cli_main(const std::vector<std::string>& args);
// "Error: " and the error with its causes, as printed before exiting with status 1.
std::string format_cli_error(const Error& e);

// The argument after the first "--cwd", else the current directory.
Result<std::filesystem::path> cwd_option(const std::vector<std::string>& args);
// The arguments up to the first "--cwd".
std::vector<std::string> search_words(const std::vector<std::string>& args_after_name);
std::string write_projects_json(const std::vector<ProjectListEntry>& projects);

// Sets up the store for a command that lives for one short run (a hook, an
// import): a page cache of STORE_CACHE_KIB instead of SQLite's 2 MiB. Such a
// run reads most pages once, and every buffer a larger cache adds is fresh
// memory the process must fault in, which costs more than reading a page again.
inline constexpr int STORE_CACHE_KIB = 256;
Status use_short_run_cache(Database& db);

// Writes all of `text` to standard output / standard error.
void out(std::string_view text);
void err(std::string_view text);

// Subcommands; `args` are the arguments after the subcommand's name.
Status cmd_mcp(const std::vector<std::string>& args);
Status cmd_hook(const std::vector<std::string>& args);
Status cmd_import(const std::vector<std::string>& args);
Status cmd_briefing(const std::vector<std::string>& all_args);
Status cmd_search(const std::vector<std::string>& all_args);
Status cmd_projects(const std::vector<std::string>& args);
Status cloud_command(const std::vector<std::string>& args);

}  // namespace noverra::cli
