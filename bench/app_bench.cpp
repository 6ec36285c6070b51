// The app's command path: the dispatcher in process, a round trip through the test
// host over loopback, and `noverra-app --setup` cold on a generated Claude Code
// folder with a fake `claude`.
//   app_bench [transcripts=2000] [total-MB=2048]
// Its folders are made under the build folder and removed afterwards.
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "commands/frame.hpp"
#include "noverra/db.hpp"
#include "state/start.hpp"
#include "support/claude_gen.hpp"

namespace fs = std::filesystem;
using noverra::app::Json;
using Clock = std::chrono::steady_clock;

namespace {

// The programs started below, noverra-devhost and noverra-app, are looked up in the folder that
// holds NOVERRA_BIN, so they must be built into the same place.
const fs::path BIN_DIR = fs::path(NOVERRA_BIN).parent_path();
constexpr const char* KEY = "bench-key";

// Takes a copy, so sorting leaves the caller's samples in the order they were measured. The list
// must not be empty. An even count gives the upper of the two middle values: of 20000 samples,
// index 10000 after sorting.
double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double since_us(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// This is the child's whole environment: apart from PATH nothing is inherited, so the user's own
// home and Claude folder stay out of the run. The key must be the one devhost_round_trip sends in
// its header.
std::vector<std::string> environment(const fs::path& home, const fs::path& data, const fs::path& claude) {
    const char* path = std::getenv("PATH");
    return {"HOME=" + home.string(), "NOVERRA_HOME=" + data.string(), "CLAUDE_CONFIG_DIR=" + claude.string(),
            "NOVERRA_DEVHOST_KEY=" + std::string(KEY), std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
}

// Starts `argv` with `env`; its standard output comes back through `out_fd`.
pid_t spawn(const std::vector<std::string>& args, std::vector<std::string> env, int* out_fd) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The write end has to become descriptor 1 before both pipe ends are closed, since these
    // actions run in the order they were added.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    // argv needs writable strings, hence the copy. The pointers taken below point into `a` and
    // `env`, so neither may change before the spawn.
    std::vector<std::string> a = args;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // No PATH search happens here, so args[0] must be a path to the program. The caller has to
    // wait for the returned pid and close the descriptor.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held its own write end, a reader would never see end of file, and the read
    // loop in setup_cold would not finish.
    close(fds[1]);
    *out_fd = fds[0];
    return pid;
}

// Reads byte by byte so that nothing after the newline is taken from the pipe. End of file or an
// error also ends the line, so a child that dies early gives an empty string.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

void dispatcher_in_process(const fs::path& work) {
    fs::path data = work / "dispatch-data";
    auto db = noverra::open_database(data);
    if (!db) std::exit(1);
    auto app = noverra::app::make_app_state(std::move(db).value(), data);
    const Json args = Json::object();
    // change_marker is the smallest shared-connection command: one indexed query.
    for (const char* name : {"app_info", "change_marker"}) {
        // Untimed warm-up, so first-use costs stay out of the medians.
        for (int i = 0; i < 1000; ++i) (void)noverra::app::invoke_now(*app, name, args);
        std::vector<double> now_us, dispatch_us;
        for (int i = 0; i < 20000; ++i) {
            auto t0 = Clock::now();
            auto answer = noverra::app::invoke_now(*app, name, args);
            now_us.push_back(since_us(t0));
        }
        for (int i = 0; i < 5000; ++i) {
            // Promise and future are made before the clock starts. Waiting for each answer before
            // the next call keeps one command in flight, so the figure holds no queueing behind
            // other samples.
            std::promise<noverra::app::Answer> p;
            auto f = p.get_future();
            auto t0 = Clock::now();
            noverra::app::dispatch_command(*app, name, args, [&p](noverra::app::Answer a) { p.set_value(std::move(a)); });
            (void)f.get();
            dispatch_us.push_back(since_us(t0));
        }
        auto sample = noverra::app::invoke_now(*app, name, args);
        std::printf("dispatcher %-14s in process %7.2f us, through the task pool %7.2f us (medians; target 20 us)  "
                    "answer: %.60s\n",
                    name, median_us(now_us), median_us(dispatch_us), sample.text.c_str());
    }
}

void devhost_round_trip(const fs::path& work) {
    fs::path home = work / "home";
    fs::create_directories(home);
    int out = -1;
    pid_t pid = spawn({(BIN_DIR / "noverra-devhost").string()},
                      environment(home, work / "devhost-data", home / ".claude"), &out);
    // Blocks until the host prints its first line, which also means it is up. The port follows the
    // last colon: a line ending in ":8123" gives 8123, while a line without a colon gives 0 and
    // counts as a failed start.
    std::string url = read_line(out);
    auto colon = url.rfind(':');
    int port = colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
    if (port <= 0) {
        std::fprintf(stderr, "the test host did not start: %s\n", url.c_str());
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return;
    }
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    // Small requests go out at once instead of being held back to be joined with later data.
    client.set_tcp_nodelay(true);
    httplib::Headers headers{{"X-Noverra-Key", KEY}};
    std::vector<double> us;
    std::string sample;
    for (int i = 0; i < 3000; ++i) {
        auto t0 = Clock::now();
        auto r = client.Post("/invoke/app_info", headers, "{}", "application/json");
        double t = since_us(t0);
        if (!r) {
            std::fprintf(stderr, "request failed\n");
            break;
        }
        // The first 200 requests, including the one that opens the connection, are left out, so a
        // full run gives 2800 samples.
        if (i >= 200) us.push_back(t);
        // Any HTTP answer counts as a result, so the status is kept to show a refusal in the
        // printed line.
        sample = std::to_string(r->status) + " " + r->body;
    }
    if (!us.empty())
        std::printf("test host round trip of app_info: %7.1f us (median of %zu, keep-alive; target 1000 us)  %.60s\n",
                    median_us(us), us.size(), sample.c_str());
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out);
}

void setup_cold(const fs::path& work, int transcripts, uint64_t total_mb) {
    fs::path home = work / "setup-home", data = work / "setup-data", claude = home / ".claude";
    fs::create_directories(home / ".local/bin");
    noverra::bench::ClaudeGenOptions o;
    o.transcripts = transcripts;
    o.memory_files = std::max(1, transcripts / 4);
    uint64_t total = total_mb << 20;
    // With the default 2048 MB, five files of 120 MB make 600 MB and the small ones share the
    // other 1448 MB. Below 1024 MB there are no large files.
    o.large_transcripts = total >= (uint64_t{1} << 30) ? 5 : 0;
    o.large_bytes = uint64_t{120} << 20;
    // The min keeps the unsigned subtraction from wrapping below zero.
    o.small_total_bytes = total - std::min(total, o.large_bytes * static_cast<uint64_t>(o.large_transcripts));
    o.projects = std::max(4, o.transcripts / 12);
    o.scratch_folders = 6;
    auto gen = noverra::bench::generate_claude_folder(claude, o);
    ::sync();
    // A `claude` that answers at once: the setup's own work is what is timed.
    fs::path fake = home / ".local/bin/claude";
    {
        // The inner block closes the script before it can be run.
        std::ofstream f(fake);
        f << "#!/bin/sh\ncase \"$*\" in\n  --version) echo '2.1.0 (Claude Code)' ;;\n"
             "  'plugin list --json') echo '[{\"id\":\"noverra@noverra\",\"enabled\":true,\"version\":\"0.6.10\"}]' ;;\n"
             "esac\nexit 0\n";
    }
    fs::permissions(fake, fs::perms::owner_all);
    int out = -1;
    auto t0 = Clock::now();
    pid_t pid = spawn({(BIN_DIR / "noverra-app").string(), "--setup"}, environment(home, data, claude), &out);
    std::string summary;
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) summary.append(buf, static_cast<size_t>(n));
    int status = 0;
    // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
    // otherwise block forever. The time therefore runs from spawn to exit.
    waitpid(pid, &status, 0);
    double s = since_us(t0) / 1e6;
    close(out);
    // Parsing without exceptions turns unreadable output into a discarded value, printed as "?".
    Json j = Json::parse(summary, nullptr, false);
    std::printf("noverra-app --setup cold on %zu transcripts (%.2f GB), %zu memory files: %6.3f s (target 3 s)  "
                "status %d, imported %s\n",
                gen.transcripts.size(), gen.transcript_bytes / 1073741824.0, gen.memory_files.size(), s,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                j.is_discarded() ? "?" : j["imported"].dump().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int transcripts = argc > 1 ? std::atoi(argv[1]) : 2000;
    uint64_t total_mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
    fs::path work = BIN_DIR.parent_path() / "bench-app";
    // Clears what an earlier run left, since std::exit on a failure skips the removal at the end.
    fs::remove_all(work);
    fs::create_directories(work);
    // Names the same folder that dispatcher_in_process opens, so code in this process that reads
    // the variable agrees with it.
    setenv("NOVERRA_HOME", (work / "dispatch-data").c_str(), 1);
    dispatcher_in_process(work);
    devhost_round_trip(work);
    setup_cold(work, transcripts, total_mb);
    if (!std::getenv("NOVERRA_BENCH_KEEP")) fs::remove_all(work);
    return 0;
}
