// Times `noverra import` on a generated Claude Code folder of realistic size:
// the first import, an import with nothing changed, and the peak resident memory.
//   import_bench [transcripts=2000] [memory-files=500] [total-MB=2048] [large-count=5] [large-MB=120]
// The folder is generated under the build folder (the import skips /tmp) and removed afterwards.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "noverra/import.hpp"
#include "support/claude_gen.hpp"
#include "support/noverra_run.hpp"

namespace fs = std::filesystem;
using noverra::bench::run_noverra;
using Run = noverra::bench::ProcessRun;

namespace {

std::string one_line(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    auto arg = [&](int i, uint64_t fallback) { return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback; };
    noverra::bench::ClaudeGenOptions o;
    o.transcripts = static_cast<int>(arg(1, 2000));
    o.memory_files = static_cast<int>(arg(2, 500));
    uint64_t total = arg(3, 2048) << 20;
    o.large_transcripts = static_cast<int>(arg(4, 5));
    o.large_bytes = arg(5, 120) << 20;
    o.small_total_bytes = total - std::min(total, o.large_bytes * static_cast<uint64_t>(o.large_transcripts));
    o.projects = std::max(4, o.transcripts / 12);
    o.scratch_folders = 6;

    fs::path build = fs::path(NOVERRA_BIN).parent_path().parent_path();
    fs::path work = build / "bench-import";
    fs::remove_all(work);
    fs::create_directories(work);
    auto space = fs::space(work);
    if (space.available < total + total / 4 + (uint64_t{1} << 30)) {
        std::fprintf(stderr, "not enough disk: %.1f GB free, about %.1f GB needed\n", space.available / 1e9,
                     (total + total / 4) / 1e9 + 1);
        fs::remove_all(work);
        return 1;
    }
    fs::path home = work / "home", data = work / "data", claude = work / "home" / ".claude";
    fs::create_directories(home);

    auto t0 = std::chrono::steady_clock::now();
    auto gen = noverra::bench::generate_claude_folder(claude, o);
    double gen_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The generated gigabytes reach the disk first, so that their write-back does
    // not slow the timed runs.
    ::sync();
    uint64_t largest = 0;
    for (const auto& t : gen.transcripts) largest = std::max(largest, t.bytes);
    std::printf("generated %zu folders, %zu transcripts (%.2f GB, largest %.0f MB), %zu memory files in %.1f s\n",
                gen.folders.size(), gen.transcripts.size(), gen.transcript_bytes / 1073741824.0, largest / 1048576.0,
                gen.memory_files.size(), gen_s);

    // A process that does nothing but start: how loaded the machine is right now.
    std::vector<double> idle;
    for (int i = 0; i < 15; ++i) idle.push_back(run_noverra(home, data, claude, "version").seconds);
    std::sort(idle.begin(), idle.end());
    std::printf("start of a process: %6.1f ms (median of `noverra version`)\n", idle[idle.size() / 2] * 1000);

    Run first = run_noverra(home, data, claude, "import");
    std::printf("first import:      %8.3f s   peak RSS %6.1f MB   (target 3 s, 64 MB)   %s\n", first.seconds,
                first.max_rss_kb / 1024.0, one_line(first.out).c_str());
    std::vector<double> times;
    long rss = 0;
    Run again;
    for (int i = 0; i < 15; ++i) {
        again = run_noverra(home, data, claude, "import");
        times.push_back(again.seconds);
        rss = std::max(rss, again.max_rss_kb);
    }
    std::sort(times.begin(), times.end());
    std::printf("unchanged import:  %8.1f ms (median of %zu, best %.1f ms)   peak RSS %6.1f MB   (target 30 ms)   %s\n",
                times[times.size() / 2] * 1000, times.size(), times.front() * 1000, rss / 1024.0,
                one_line(again.out).c_str());
    // The same import inside this process: what the import itself costs, without
    // starting a process and opening the database.
    setenv("HOME", home.c_str(), 1);
    setenv("NOVERRA_HOME", data.c_str(), 1);
    setenv("CLAUDE_CONFIG_DIR", claude.c_str(), 1);
    auto db = noverra::open_store();
    std::vector<double> inproc;
    for (int i = 0; db.ok() && i < 15; ++i) {
        auto s0 = std::chrono::steady_clock::now();
        auto r = noverra::run_import(*db);
        inproc.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count());
        if (!r.ok()) break;
    }
    std::sort(inproc.begin(), inproc.end());
    if (!inproc.empty())
        std::printf("  of which run_import: %6.1f ms (median, in process)\n", inproc[inproc.size() / 2] * 1000);
    bool ok = first.status == 0 && again.status == 0;
    if (!std::getenv("NOVERRA_BENCH_KEEP")) fs::remove_all(work);
    return ok ? 0 : 1;
}
