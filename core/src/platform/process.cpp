/*
 * Looks up a process's parent and command name, so that a caller can walk up the chain of
 * processes. On Apple systems each question runs ps and reads its output; elsewhere it reads the
 * process's files under /proc. Either way a process that is gone gives no parent id.
 */
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "noverra/platform.hpp"
#include "noverra/text.hpp"

#ifdef __APPLE__
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace noverra {

namespace {

#ifdef __APPLE__
// Runs `ps -o <field> -p <pid>` and returns its standard output, or none when ps
// cannot be started. Its exit status does not matter: a gone process prints nothing.
std::optional<std::string> run_ps(const char* field, int64_t pid) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    std::string pid_text = std::to_string(pid);
    const char* argv[] = {"ps", "-o", field, "-p", pid_text.c_str(), nullptr};
    pid_t child = 0;
    int rc = posix_spawnp(&child, "ps", &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must close its copy of the write end, or the read below would never see the end
    // of the output.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    char buf[256];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(fds[0]);
    int status = 0;
    // Collects the finished child so that it does not stay behind as a zombie. This comes after
    // reading, since a child blocked on a full pipe would never exit.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return utf8_lossy(out);
}
#else
std::optional<std::string> read_proc(int64_t pid, const char* entry) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + entry, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
#endif

}  // namespace

int64_t parent_process_id() { return static_cast<int64_t>(getppid()); }

std::optional<int64_t> process_parent_id(int64_t pid) {
#ifdef __APPLE__
    // The "=" with nothing after it makes ps leave out the header line, so only the number is
    // printed.
    auto out = run_ps("ppid=", pid);
    if (!out) return std::nullopt;
    return parse_i64(trim_unicode(*out));
#else
    // "pid (comm) state ppid ...": the command name may hold blanks and parentheses.
    auto stat = read_proc(pid, "stat");
    if (!stat) return std::nullopt;
    // The search runs from the end because the name itself may hold a ")". In "42 (a) b) S 7" the
    // last one leaves " S 7", so the parent is 7.
    size_t close_paren = stat->rfind(')');
    if (close_paren == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close_paren + 1));
    std::string state, ppid;
    if (!(fields >> state >> ppid)) return std::nullopt;
    return parse_i64(ppid);
#endif
}

std::optional<std::string> process_command_name(int64_t pid) {
#ifdef __APPLE__
    auto out = run_ps("comm=", pid);
#else
    auto out = read_proc(pid, "comm");
#endif
    if (!out) return std::nullopt;
    // Both sources end the name with a newline, which the trim removes.
    return trim_unicode(utf8_lossy(*out));
}

}  // namespace noverra
