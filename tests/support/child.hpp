// A child process driven line by line: write to its standard input, read its
// standard output as lines, signal it, wait for it. For servers such as
// `noverra mcp`, whose answers depend on what was sent before.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/process.hpp"

namespace noverra::test {

class Child {
public:
    // Starts opts.argv with opts.env and opts.cwd; opts.input is ignored.
    explicit Child(const RunOptions& opts);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();  // kills and reaps a child still running

    bool write(std::string_view data);
    void close_input();
    // The next line of standard output without its "\n", or none when the
    // output ended or nothing came within the time limit.
    std::optional<std::string> read_line(int timeout_ms);
    void signal(int sig);
    // The exit status (128 + signal when killed), or none when still running
    // after the time limit.
    std::optional<int> wait(int timeout_ms);
    // What the child wrote on standard error so far.
    const std::string& err();
    pid_t pid() const { return pid_; }

private:
    // Moves what is available on both pipes into the buffers; waits at most timeout_ms.
    void pump(int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_fd_ = -1;
    std::string out_buf_, err_buf_;
    std::optional<int> status_;
};

}  // namespace noverra::test
