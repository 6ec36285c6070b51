/*
 * Spawns the noverra binary with a four-variable environment, drains its output through a pipe
 * until end of file, then reaps it. The order matters: the pipe is emptied before the wait, so a
 * child with much output cannot block on a full pipe while the parent waits for it.
 */
#include "support/noverra_run.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace noverra::bench {

namespace fs = std::filesystem;

ProcessRun run_noverra(const fs::path& home, const fs::path& data, const fs::path& claude, const char* command) {
    std::string env_home = "HOME=" + home.string();
    std::string env_data = "NOVERRA_HOME=" + data.string();
    std::string env_claude = "CLAUDE_CONFIG_DIR=" + claude.string();
    const char* path_env = std::getenv("PATH");
    std::string env_path = std::string("PATH=") + (path_env ? path_env : "/usr/bin:/bin");
    // This replaces the inherited environment. The pointers refer to the strings above, which must
    // outlive the spawn.
    char* envp[] = {env_home.data(), env_data.data(), env_claude.data(), env_path.data(), nullptr};
    int pipefd[2];
    if (pipe(pipefd) != 0) std::exit(1);
    // posix_spawn rather than fork: a fork copies this process's page tables
    // (the generator's gigabytes went through it), which would be timed too.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    posix_spawn_file_actions_addclose(&fa, pipefd[1]);
    char arg0[] = NOVERRA_BIN;
    std::string arg1 = command;
    char* argv[] = {arg0, arg1.data(), nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, NOVERRA_BIN, &fa, nullptr, argv, envp) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held this write end open, the read loop would never see end of file.
    close(pipefd[1]);
    ProcessRun r;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.max_rss_kb = usage.ru_maxrss;
    // A signal death becomes 128 plus the signal number, so SIGKILL (9) gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace noverra::bench
