// Runs a real program with its own environment, standard input and working
// folder, and captures what it wrote and how it ended.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace noverra::test {

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal number
};

struct RunOptions {
    std::vector<std::string> argv;            // argv[0] is the program path
    std::map<std::string, std::string> env;   // the whole environment
    std::string input;                        // written to standard input, then closed
    std::filesystem::path cwd;                // empty: inherit
    int kill_after_ms = 0;                    // > 0: send kill_signal after this long
    int kill_signal = 9;                      // SIGKILL
};

// Runs the program to its end, feeding it opts.input.
RunResult run_process(const RunOptions& opts);

// A started child with the parent's ends of its three pipes.
struct Spawned {
    int pid;
    int in, out, err;
};
// Starts opts.argv with opts.env in opts.cwd (opts.input is not used).
Spawned spawn_process(const RunOptions& opts);

}  // namespace noverra::test
