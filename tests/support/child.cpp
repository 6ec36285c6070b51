/*
 * Runs a process behind three pipes and collects its output in two buffers. Reading goes through
 * pump, which read_line, wait and err call, so waiting for a line also stores error text. Once the
 * exit status is known it is kept, and the process is neither signalled nor waited for again.
 */
#include "support/child.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace noverra::test {

using Clock = std::chrono::steady_clock;

Child::Child(const RunOptions& opts) {
    Spawned s = spawn_process(opts);
    pid_ = s.pid;
    in_ = s.in;
    out_ = s.out;
    err_fd_ = s.err;
}

Child::~Child() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        // The negative limit waits without end, which is short after SIGKILL, and reaping leaves
        // no zombie.
        wait(-1);
    }
    for (int fd : {in_, out_, err_fd_})
        if (fd >= 0) close(fd);
}

bool Child::write(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(in_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void Child::close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void Child::pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return;
    if (poll(fds, n, timeout_ms) <= 0) return;
    char buf[65536];
    for (int i = 0; i < n; ++i) {
        // A hang-up can set revents without POLLIN; the read then gives 0, and the pipe is closed
        // and left out of later polls.
        if (!fds[i].revents) continue;
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        bool is_out = fds[i].fd == out_;
        if (got > 0) {
            (is_out ? out_buf_ : err_buf_).append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(fds[i].fd);
            (is_out ? out_ : err_fd_) = -1;
        }
    }
}

std::optional<std::string> Child::read_line(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t nl = out_buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = out_buf_.substr(0, nl);
            out_buf_.erase(0, nl + 1);
            return line;
        }
        // Text after the last newline stays in the buffer and is not returned when the output
        // ends.
        if (out_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pump(static_cast<int>(left));
    }
}

void Child::signal(int sig) {
    // Once the child is reaped, the system may give its pid to another process.
    if (!status_ && pid_ > 0) kill(pid_, sig);
}

std::optional<int> Child::wait(int timeout_ms) {
    if (status_) return status_;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int st = 0;
        // A negative limit blocks here and drains nothing, which suits a child that is already
        // ending. Death by SIGKILL is reported as 128 + 9 = 137.
        pid_t r = waitpid(pid_, &st, timeout_ms < 0 ? 0 : WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (timeout_ms >= 0 && Clock::now() >= deadline) return std::nullopt;
        // Keep the pipes drained so that a child blocked on a full pipe can finish.
        pump(5);
    }
}

const std::string& Child::err() {
    // Takes at most one read from each pipe, without waiting; the returned text grows with later
    // calls.
    pump(0);
    return err_buf_;
}

}  // namespace noverra::test
