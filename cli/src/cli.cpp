/*
 * Routes a command line to its handler and holds the helpers for arguments, output and error text.
 * cli_main picks the handler by the first argument and returns its Status; errors are not printed
 * here but travel back to the caller, which can render them with format_cli_error. Normal output
 * goes through out and error text through err, so standard output carries only results.
 */
#include "cli.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "noverra/dashboard.hpp"
#include "noverra/platform.hpp"

namespace noverra::cli {

const std::string& usage_text() {
    static const std::string text =
        "noverra \xE2\x80\x94 shared memory for Claude Code\n"
        "\n"
        "USAGE:\n"
        "  noverra mcp                             Run the MCP server on stdio\n"
        "  noverra hook <event>                    Handle a Claude Code hook (session-start, pre-compact, session-end)\n"
        "  noverra import                          Import Claude Code's native memory\n"
        "  noverra briefing [--cwd <dir>]          Print the briefing Claude would get in <dir>\n"
        "  noverra search <words> [--cwd <dir>]\n"
        "  noverra projects                        List projects (JSON)\n"
        "  noverra cloud <command>                 Noverra Cloud (optional): status, login, enable [--key CODE],\n"
        "                                          sync, key, disable, logout, delete-account\n"
        "  noverra version\n"
        "\n"
        "Data lives in ~/Library/Application Support/Noverra on macOS and\n"
        "%LOCALAPPDATA%\\Noverra on Windows (override with NOVERRA_HOME).";
    return text;
}

// A failed write means a closed pipe: nobody is reading any more.
void out(std::string_view text) { (void)write_fully(STDOUT_FILENO, text); }
void err(std::string_view text) { (void)write_fully(STDERR_FILENO, text); }

// Continuation lines of a multi-line cause are indented under its first line.
static std::string indent_lines(const std::string& msg, const std::string& indent) {
    std::string out;
    for (char c : msg) {
        out += c;
        if (c == '\n') out += indent;
    }
    return out;
}

std::string format_cli_error(const Error& e) {
    std::string text = "Error: " + e.short_form() + "\n";
    if (e.chain.size() > 1) {
        text += "\nCaused by:\n";
        // A single cause stands without a number; with more, they count from 0, so a chain of
        // three entries prints causes 0 and 1. Entry 0 of the chain is skipped in both forms.
        if (e.chain.size() == 2) {
            text += "    " + indent_lines(e.chain[1], "    ") + "\n";
        } else {
            for (size_t i = 1; i < e.chain.size(); ++i) {
                char idx[32];
                // The prefix is seven characters wide (five for the number, then colon and space),
                // which the seven-space indent below must match.
                std::snprintf(idx, sizeof idx, "%5zu: ", i - 1);
                text += idx + indent_lines(e.chain[i], "       ") + "\n";
            }
        }
    }
    return text;
}

// The first --cwd wins; as the last argument, with no value after it, it falls back to the current
// directory. That directory is looked up first, so a failure there is returned even when --cwd is
// given.
Result<std::filesystem::path> cwd_option(const std::vector<std::string>& args) {
    std::string why;
    auto cwd = current_dir(&why);
    if (!cwd) return Error(why);
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--cwd") {
            if (i + 1 < args.size()) return std::filesystem::path(args[i + 1]);
            break;
        }
    }
    return *cwd;
}

// Everything from --cwd on is dropped: "a b --cwd /x c" gives a and b.
std::vector<std::string> search_words(const std::vector<std::string>& args_after_name) {
    std::vector<std::string> words;
    for (const auto& a : args_after_name) {
        if (a == "--cwd") break;
        words.push_back(a);
    }
    return words;
}

std::string write_projects_json(const std::vector<ProjectListEntry>& projects) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& e : projects) arr.push_back(project_list_entry_record(e));
    // Non-ASCII text stays as UTF-8, and invalid bytes become replacement characters where the
    // default handler would throw.
    return arr.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status use_short_run_cache(Database& db) {
    // SQLite reads a negative cache_size as KiB; without the minus sign it would count pages.
    return db.exec("PRAGMA cache_size = -" + std::to_string(STORE_CACHE_KIB));
}

Status cmd_projects(const std::vector<std::string>&) {
    NV_TRY_ASSIGN(Database db, open_database(data_dir()));
    NV_TRY_ASSIGN(auto list, list_projects(db));
    out(write_projects_json(list) + "\n");
    return {};
}

Status cli_main(const std::vector<std::string>& args) {
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        out(usage_text() + "\n");
        return {};
    }
    const std::string& name = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (name == "version" || name == "--version") {
        out(std::string("noverra ") + VERSION + "\n");
        return {};
    }
    if (name == "mcp") return cmd_mcp(rest);
    if (name == "hook") return cmd_hook(rest);
    if (name == "import") return cmd_import(rest);
    // briefing and search receive the full list, with the command name still at index 0, unlike
    // the other handlers.
    if (name == "briefing") return cmd_briefing(args);
    if (name == "search") return cmd_search(args);
    if (name == "projects") return cmd_projects(rest);
    if (name == "cloud") return cloud_command(rest);
    return Error("unknown command: " + name + "\n\n" + usage_text());
}

}  // namespace noverra::cli
