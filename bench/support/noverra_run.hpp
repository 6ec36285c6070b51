// Runs the built `noverra` as a child process with its own HOME, NOVERRA_HOME and
// CLAUDE_CONFIG_DIR, timing it from the spawn to its exit.
#pragma once

#include <filesystem>
#include <string>

namespace noverra::bench {

struct ProcessRun {
    double seconds = 0;
    long max_rss_kb = 0;
    int status = -1;
    std::string out;  // standard output
};

// `noverra <command>`; standard error is left to this process's.
ProcessRun run_noverra(const std::filesystem::path& home, const std::filesystem::path& data,
                       const std::filesystem::path& claude, const char* command);

}  // namespace noverra::bench
