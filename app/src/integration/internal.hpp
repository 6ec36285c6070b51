// Pieces the integration files share, and the seams its tests use.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "integration/integration.hpp"

namespace noverra::app::integration {

// How a captured child ended.
struct Captured {
    std::string out;  // raw bytes
    std::string err;  // raw bytes
    bool exited = false;  // ended by exit(), not a signal
    int code = -1;        // exit status when `exited`
};

enum class RunFailure { Start, TimeLimit, OutputLimit };
struct RunProblem {
    RunFailure kind;
    int error_number = 0;  // for Start
};

// Starts `argv` (argv[0] the program's path, no search) with `env` as the whole
// environment and standard input on /dev/null, in a process group of its own;
// drains both output pipes together until the child ends. A child over a limit
// is killed with its group.
std::variant<Captured, RunProblem> run_captured(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env,
                                                const ClaudeRunLimits& limits);

// The file information, following links, names a regular file.
bool is_regular_file_at(const std::filesystem::path& p);

// install_plugin copying `program` (none: the `noverra` beside the running
// executable) into the plugin.
Result<IntegrationStatus> install_plugin_copying(const std::filesystem::path& data_dir, bool allow_tools,
                                                 const std::optional<std::filesystem::path>& program);

// The settings file holds the permission entry (the probe's `tools_allowed`).
bool settings_allow_tools(const std::filesystem::path& settings);

// The texts of the plugin's fixed files, keyed by their path in the plugin folder.
struct PluginFile {
    const char* path;
    const char* text;
};
const std::vector<PluginFile>& fixed_plugin_files();
// The two manifests as written.
std::string plugin_manifest_text();
std::string marketplace_manifest_text();

}  // namespace noverra::app::integration
