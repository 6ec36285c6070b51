/*
 * Runs `claude` as a child process with bounded time and output, and turns the outcome into its
 * printed text or an error. run_claude prepares the search path, environment and arguments;
 * run_captured spawns the child in its own process group and collects both output streams while
 * watching for its exit. The two limits are enforced inside one loop, and exceeding either returns
 * a RunProblem in place of the output. A non-zero exit is not a problem at the lower level; only
 * run_claude treats it as a failure.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "integration/internal.hpp"
#include "noverra/platform.hpp"
#include "noverra/text.hpp"

extern char** environ;

namespace noverra::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace integration {

namespace {

// How long the pipes are still read after the child ended: a grandchild that
// inherited them may keep them open long after `claude` itself is done.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(1000);

// Sole owner of a descriptor. Copying is forbidden because two owners would close the same number
// twice, and by then it might belong to another file. A negative value means closed, so reset can
// be called again without effect.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Ties each init to its destroy, so the early returns in run_captured release both objects.
struct SpawnActions {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    SpawnActions() {
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
};

// The result points into the strings of v, so v has to stay alive and unchanged until the spawn is
// done. The closing null marks the end of the list for posix_spawn.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// The negative pid addresses the whole process group, whose id equals the child's pid because of
// the setpgroup call in run_captured. The wait afterwards collects the child so no zombie remains,
// and starts over when a signal interrupts it.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// argv needs at least one entry, and its first is used as a path: posix_spawn does not search
// PATH.
std::variant<Captured, RunProblem> run_captured(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env,
                                                const ClaudeRunLimits& limits) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec, so a child started by another thread at the same moment does
    // not hold our pipes open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return RunProblem{RunFailure::Start, errno};
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return RunProblem{RunFailure::Start, errno};
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    SpawnActions sa;
    // An empty standard input lets a child that asks a question see the end of input instead of
    // waiting. The duplicates made below do not inherit close-on-exec, so they survive into the
    // child while the original pipe ends do not.
    posix_spawn_file_actions_addopen(&sa.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&sa.fa, out_w.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&sa.fa, err_w.fd, STDERR_FILENO);
    // Its own process group, so a time limit also stops what it started; default
    // signal handling and no blocked signals, whatever the app set for itself.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    posix_spawnattr_setpgroup(&sa.attr, 0);
    // Without its flag, each attribute set above would be ignored.
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    auto args = c_strings(argv);
    auto envp = c_strings(env);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &sa.fa, &sa.attr, args.data(), envp.data());
    // posix_spawn returns the error number itself and does not report it through errno.
    if (rc != 0) return RunProblem{RunFailure::Start, rc};
    // The parent has to give up its write ends, or reading would never reach the end of the stream
    // after the child exits.
    out_w.reset();
    err_w.reset();

    const auto deadline = Clock::now() + limits.time_limit;
    Captured got;
    Fd* fds[2] = {&out_r, &err_r};
    std::string* bufs[2] = {&got.out, &got.err};
    bool ended = false;
    int status = 0;
    Clock::time_point ended_at;
    char chunk[65536];

    // One round checks the limits, waits briefly for output, reads what is there and then looks
    // for the child's exit. Both pipes are served in the same loop, since a child blocked on a
    // full error pipe would never finish its normal output.
    for (;;) {
        auto now = Clock::now();
        if (!ended && now >= deadline) {
            kill_and_reap(pid);
            return RunProblem{RunFailure::TimeLimit};
        }
        bool open = out_r.fd >= 0 || err_r.fd >= 0;
        // After the exit, the loop goes on until both pipes are at their end or the drain time is
        // over.
        if (ended && (!open || now >= ended_at + kDrainAfterExit)) break;
        if (open) {
            // The wait is capped at 50 ms while the child runs, so its exit is noticed even when
            // the pipes stay silent. With 20 ms left to the deadline it waits only 20.
            auto wait_until = ended ? ended_at + kDrainAfterExit : std::min(deadline, now + std::chrono::milliseconds(50));
            // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the time is
            // reached.
            int timeout_ms = int(std::chrono::ceil<std::chrono::milliseconds>(wait_until - now).count());
            pollfd p[2];
            int n = 0;
            // Maps a poll slot back to its pipe: with standard output closed, slot 0 stands for
            // index 1, the error pipe.
            int which[2];
            for (int i = 0; i < 2; ++i)
                if (fds[i]->fd >= 0) {
                    p[n] = {fds[i]->fd, POLLIN, 0};
                    which[n++] = i;
                }
            // Clamped at 0, since a negative timeout would make poll wait without end.
            int pr = ::poll(p, nfds_t(n), std::max(timeout_ms, 0));
            if (pr < 0 && errno != EINTR) {
                kill_and_reap(pid);
                return RunProblem{RunFailure::Start, errno};
            }
            for (int k = 0; pr > 0 && k < n; ++k) {
                // A hang-up is read as well: the read returns what is left or 0, and 0 is what
                // closes the pipe below.
                if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                int i = which[k];
                ssize_t r = ::read(fds[i]->fd, chunk, sizeof chunk);
                if (r > 0) {
                    bufs[i]->append(chunk, size_t(r));
                    // The limit applies to each stream by itself, not to their sum.
                    if (bufs[i]->size() > limits.max_output) {
                        // Once the child has been collected, its pid may belong to another
                        // process, so it is not signalled any more.
                        if (!ended) kill_and_reap(pid);
                        return RunProblem{RunFailure::OutputLimit};
                    }
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    fds[i]->reset();
                }
            }
        } else {
            // Both pipes are closed but the child still runs, so there is nothing to poll; the
            // pause keeps the loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!ended) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                ended = true;
                ended_at = Clock::now();
            }
        }
    }
    got.exited = WIFEXITED(status);
    // A child ended by a signal has no exit code and gets -1.
    got.code = got.exited ? WEXITSTATUS(status) : -1;
    return got;
}

}  // namespace integration

Result<std::string> run_claude(const fs::path& claude, const std::vector<std::string>& args,
                               const ClaudeRunLimits& limits) {
    // The child's search path: its own folder first (an nvm Node version's bin
    // holds the `node` it needs), then the app's, then the usual install folders.
    std::vector<std::string> dirs;
    dirs.push_back(claude.parent_path().string());
    if (auto path = env_var("PATH")) {
        size_t start = 0;
        for (;;) {
            size_t colon = path->find(':', start);
            // Empty parts are kept: "/a::/b" gives "/a", "" and "/b", so joining restores the
            // app's own order and meaning.
            dirs.push_back(path->substr(start, colon == std::string::npos ? std::string::npos : colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    dirs.push_back("/opt/homebrew/bin");
    dirs.push_back("/usr/local/bin");
    // A folder whose name holds ":" cannot be written into PATH: the child then
    // gets an empty one rather than a wrong one.
    bool joinable = std::none_of(dirs.begin(), dirs.end(), [](const std::string& d) { return d.find(':') != std::string::npos; });
    std::string search = joinable ? join(dirs, ":") : std::string();

    std::vector<std::string> env;
    // The inherited PATH is left out so that the child sees a single entry, the one added below.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
    env.push_back("PATH=" + search);

    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(claude.string());
    argv.insert(argv.end(), args.begin(), args.end());

    std::string what = "claude " + join(args, " ");
    auto run = integration::run_captured(argv, env, limits);
    if (auto* problem = std::get_if<integration::RunProblem>(&run)) {
        switch (problem->kind) {
        case integration::RunFailure::Start:
            return Error(std::strerror(problem->error_number)).context("running " + claude.string());
        case integration::RunFailure::TimeLimit:
            return Error(what + " did not finish within " +
                         std::to_string(std::chrono::ceil<std::chrono::seconds>(limits.time_limit).count()) +
                         " s; stopped it");
        case integration::RunFailure::OutputLimit:
            return Error(what + " printed more than " + std::to_string(limits.max_output) +
                         " bytes; stopped it");
        }
    }
    // Each case of the switch returns, so only a finished run gets here.
    auto& got = std::get<integration::Captured>(run);
    std::string out = utf8_lossy(got.out);
    if (got.exited && got.code == 0) return out;
    return Error(what + " failed: " + trim_unicode(utf8_lossy(got.err)) + trim_unicode(out));
}

}  // namespace noverra::app
