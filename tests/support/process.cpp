/*
 * Starts a program with three pipes on its standard streams and, in run_process, drives them to
 * the end. spawn_process hands back the parent's pipe ends, which its caller must close, and a pid
 * it must wait for. run_process does both: one poll loop feeds input and collects both outputs at
 * once, so neither side can block the other, and the exit status is read after the pipes are done.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace noverra::test {

Spawned spawn_process(const RunOptions& opts) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these ends out of children started by other threads; a stray copy of a write
    // end would hold back end of file. The dup2 copies made for descriptors 0 to 2 lose the flag
    // and survive the exec.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    std::vector<std::string> env_strings;
    for (const auto& [k, v] : opts.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only once env_strings is complete, as growing it could move the strings.
    // It must also outlive the spawn call.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Writing to a child that has closed its input then returns EPIPE instead of ending the test
    // process.
    signal(SIGPIPE, SIG_IGN);
    // posix_spawn, not fork: drivers start thousands of children from many threads,
    // and a fork copies the whole parent each time.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.cwd.c_str());
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so rc is reported and not errno. It does not
    // search PATH for argv[0].
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        throw std::runtime_error("cannot start " + opts.argv.front() + ": " + std::strerror(rc));
    }
    // The parent drops the child's ends: if it kept the write ends of the output pipes, its reads
    // would never reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    return Spawned{pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

RunResult run_process(const RunOptions& opts) {
    Spawned child = spawn_process(opts);
    pid_t pid = child.pid;
    RunResult r;
    size_t written = 0;
    int in_fd = child.in;
    if (opts.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write of input larger than the pipe could wait on a child that is itself
        // waiting for its output to be read.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int out_fd = child.out, err_fd = child.err;
    char buf[65536];
    auto started = std::chrono::steady_clock::now();
    // With no time limit the signal counts as already sent, so poll waits without a timeout.
    bool killed = opts.kill_after_ms <= 0;
    while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        int timeout = -1;
        if (!killed) {
            auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
            if (ran >= opts.kill_after_ms) {
                kill(pid, opts.kill_signal);
                killed = true;
            } else {
                // With a limit of 200 ms and 150 ms gone, poll waits at most 50 ms; the next pass
                // then sends the signal. Reading goes on after it until the pipes close.
                timeout = static_cast<int>(opts.kill_after_ms - ran);
            }
        }
        int ready = poll(fds, n, timeout);
        if (ready == 0) continue;
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (fd == in_fd) {
                ssize_t w = write(in_fd, opts.input.data() + written, opts.input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // A child may close its input early. The rest is then dropped by counting it as
                // written, which closes the pipe below.
                if (w < 0 && errno != EAGAIN && errno != EINTR) written = opts.input.size();
                if (written >= opts.input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
            } else {
                // Any event leads here, a hang-up included: leftover data is read first, then a
                // read of 0 closes the descriptor.
                ssize_t got = read(fd, buf, sizeof buf);
                if (got > 0) {
                    (fd == out_fd ? r.out : r.err).append(buf, static_cast<size_t>(got));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    close(fd);
                    (fd == out_fd ? out_fd : err_fd) = -1;
                }
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by signal 9 gives 128 + 9 = 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace noverra::test
