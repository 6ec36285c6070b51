// Whole-process timings of the hooks Claude Code waits for: `noverra hook
// session-start` on a large Claude Code folder whose import has nothing new,
// and `noverra hook stop`, with 10,000 ideas in the store.
//
//   hooks_bench [work-dir] [runs] [transcripts] [small-total-MB] [large-count] [large-MB]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "noverra/db.hpp"
#include "support/claude_gen.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Times whole noverra processes against a generated Claude Code folder and a filled store. main
// builds the folder, lets a first session start import it, seeds the ideas, and then runs
// session-start, stop and a bare version call in turn. Each process goes through run_noverra,
// which returns its output and times here, and check ends the benchmark unless that run was clean,
// so the medians cover successful runs only. The seeding has to follow the first import, because
// it spreads the ideas over the projects already in the store.
struct Outcome {
    // Stays -1 when the process could not be started, which check then reports as a failure.
    int status = -1;
    std::string out, err;
    double ms = 0;      // wall time of the whole process
    double cpu_ms = 0;  // its user and system time
};

// Runs build/bin/noverra with `input` on standard input and times the whole process.
Outcome run_noverra(const std::vector<std::string>& args, const std::string& input,
                    const std::map<std::string, std::string>& env, const fs::path& cwd) {
    // Owns the argument text. The char pointers collected below point into these strings, so the
    // vector must not change once they are taken.
    std::vector<std::string> argv_s{NOVERRA_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    // posix_spawn finds the end of the arguments, and of the environment below, by a null pointer.
    argv.push_back(nullptr);
    // The child gets exactly these entries and inherits nothing from the benchmark's own
    // environment, so a variable the program needs has to be in the map.
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Files instead of pipes: the parent can block in wait4 without draining anything, and a long
    // answer cannot stall the child on a full pipe. The next run reuses the same three files.
    fs::path in_file = cwd / ".bench-stdin", out_file = cwd / ".bench-stdout", err_file = cwd / ".bench-stderr";
    {
        std::FILE* f = std::fopen(in_file.c_str(), "wb");
        std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_file.c_str(), O_RDONLY, 0);
    // O_TRUNC drops the previous run's output, which would otherwise show through behind a shorter
    // answer.
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    fs::path saved = fs::current_path();
    // The child inherits the working directory of this process, so it is changed around the spawn
    // and put back once the child has ended.
    fs::current_path(cwd);
    // The clock starts after the input is written and stops before the output is read back, so
    // neither counts towards the hook.
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    Outcome o;
    if (rc == 0) {
        int status = 0;
        struct rusage ru {};
        // wait4 reports the usage of this one child, where getrusage for children would add up the
        // runs so far.
        wait4(pid, &status, 0, &ru);
        // User and system time are added in seconds and in microseconds first: 12,000 and 3,000
        // microseconds with no whole seconds give 15 ms.
        o.cpu_ms = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
        // A child ended by a signal gets 128 plus the signal number, as in a shell: signal 9
        // becomes 137.
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    fs::current_path(saved);
    posix_spawn_file_actions_destroy(&fa);
    auto slurp = [](const fs::path& p) {
        std::string s;
        if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
            std::fclose(f);
        }
        return s;
    };
    o.out = slurp(out_file);
    o.err = slurp(err_file);
    return o;
}

// Sorts its own copy, so the caller's list keeps its order. An even count averages the two middle
// values: 4, 1, 3, 2 gives 2.5. The list must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Text on standard error counts as a failure even with status 0. The exit skips the clean-up in
// main, so the work folder stays behind for a look.
void check(const Outcome& o, const char* what) {
    if (o.status != 0 || !o.err.empty()) {
        std::fprintf(stderr, "%s: status %d\n%s\n", what, o.status, o.err.c_str());
        std::exit(1);
    }
}

// 10,000 ideas over the store's projects: global, topic and project ones in every status.
void seed_ideas(noverra::Database& db, int count) {
    // The fixed seed gives the same ideas for the same projects, which keeps runs comparable.
    std::mt19937_64 rng(7);
    std::vector<int64_t> projects;
    {
        auto st = db.prepare("SELECT id FROM projects");
        while (*st->step()) projects.push_back(*st->get_int(0));
    }
    // The ideas spread over as many projects as a real store of this size has.
    for (int i = static_cast<int>(projects.size()); i < 40; ++i)
        projects.push_back(*noverra::ensure_project(db, "/Users/alex/work/project-" + std::to_string(i)));
    const char* topics[] = {"rust", "go", "react", "sql", "docker", "k8s", "python", "swift", "ci", "security"};
    const char* types[] = {"user", "feedback", "project", "reference"};
    // The repeats are weights for an even pick out of ten: six reviewed, one pinned, two new, one
    // archived.
    const char* statuses[] = {"reviewed", "reviewed", "reviewed", "reviewed", "reviewed", "reviewed",
                              "pinned",   "new",      "new",      "archived"};
    (void)db.exec("BEGIN");
    auto st = db.prepare(
        "INSERT INTO memories (id, name, description, body, type, scope, topic, project_id, status, author, "
        "created_at, updated_at, use_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'claude', ?10, ?10, ?11)");
    for (int i = 0; i < count; ++i) {
        char id[16];
        // Multiplying by an odd number modulo 2^32 gives different ids for different i, and
        // scatters them instead of inserting in key order: 1 becomes m9e3779b1, 2 becomes
        // m3c6ef362.
        std::snprintf(id, sizeof id, "m%08x", static_cast<unsigned>(i) * 2654435761u);
        // One draw per idea supplies the choices below through different shifts.
        uint64_t r = rng();
        int kind = static_cast<int>(r % 10);
        // About one idea in ten is global, one in ten belongs to a topic, and the rest are project
        // ideas.
        std::string scope = kind == 0 ? "global" : kind == 1 ? "topic" : "project";
        std::optional<std::string> topic;
        if (scope == "topic") topic = topics[(r >> 8) % 10];
        std::optional<int64_t> project;
        // Topic and project ideas get a project in any case, global ones about half the time.
        if (scope != "global" || (r >> 16) % 2) project = projects[(r >> 20) % projects.size()];
        // Bodies run from 200 to 1,699 bytes.
        std::string body(200 + (r >> 32) % 1500, 'b');
        char ts[32];
        // Days stop at 28, so the date exists in each month, February included.
        std::snprintf(ts, sizeof ts, "2025-%02d-%02dT12:00:00Z", 1 + static_cast<int>((r >> 40) % 12),
                      1 + static_cast<int>((r >> 44) % 28));
        // The statement has run in the round before and must be reset before new values can be
        // bound.
        st->reset();
        (void)st->bind_all(std::string(id), "Idea number " + std::to_string(i),
                           (r >> 48) % 4 ? "A summary of idea " + std::to_string(i) + " in one sentence" : "", body,
                           types[(r >> 50) % 4], scope, topic, project, statuses[(r >> 52) % 10], std::string(ts),
                           static_cast<int64_t>((r >> 56) % 20));
        (void)st->run();
    }
    (void)db.exec("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "hooks-bench-data";
    // At least one run, because median and the minimum and maximum need a value. Text that is not
    // a number reads as 0 and so gives one run.
    int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 30);
    auto arg = [&](int i, uint64_t fallback) { return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback; };
    try {
        // Deletes whatever the folder held, including one named on the command line, so that the
        // first import starts from nothing.
        fs::remove_all(work);
        fs::create_directories(work);
        // The path must be absolute, since run_noverra changes into this folder and the child then
        // opens files by paths built from it. canonical needs the folder to exist, hence the
        // order.
        work = fs::canonical(work);
        fs::path home = work / "home", data = work / "data", claude = home / ".claude";
        fs::create_directories(home);

        noverra::bench::ClaudeGenOptions o;
        o.transcripts = static_cast<int>(arg(3, 2000));
        o.small_total_bytes = arg(4, 1400) << 20;
        o.large_transcripts = static_cast<int>(arg(5, 4));
        o.large_bytes = arg(6, 150) << 20;
        o.memory_files = 500;
        o.projects = 40;
        auto gen = noverra::bench::generate_claude_folder(claude, o);
        std::printf("Claude Code folder: %zu folders, %zu transcripts (%.0f MB), %zu memory files\n",
                    gen.folders.size(), gen.transcripts.size(), static_cast<double>(gen.transcript_bytes) / 1048576.0,
                    gen.memory_files.size());

        // Home, store and Claude Code folder all lie under the work folder, which keeps the hooks
        // away from the user's own data.
        std::map<std::string, std::string> env{{"HOME", home.string()},
                                               {"NOVERRA_HOME", data.string()},
                                               {"CLAUDE_CONFIG_DIR", claude.string()},
                                               {"PATH", "/usr/bin:/bin"},
                                               {"CLAUDE_PID", "4242"}};
        // Prefers the first folder that is not a scratch one, then the first of any kind, then the
        // home folder.
        std::string cwd = gen.folders.empty() ? home.string() : gen.folders.front().cwd;
        for (const auto& f : gen.folders)
            if (!f.scratch) {
                cwd = f.cwd;
                break;
            }

        // The first session start imports everything; the ideas come afterwards.
        auto first = run_noverra({"hook", "session-start"},
                                 json{{"session_id", "first"}, {"cwd", cwd}, {"source", "startup"}}.dump(), env, work);
        check(first, "first session-start");
        std::printf("first session-start (full import): %.0f ms\n", first.ms);
        {
            // Opened after the importing process has ended, and confined to this block so that the
            // benchmark holds no connection during the timed runs.
            auto db = noverra::open_database(data);
            if (!db) throw std::runtime_error(db.error().full_form());
            seed_ideas(*db, 10000);
            std::printf("store: %lld ideas, %lld chats, %lld projects\n",
                        static_cast<long long>(**db->query_int("SELECT COUNT(*) FROM memories")),
                        static_cast<long long>(**db->query_int("SELECT COUNT(*) FROM sessions")),
                        static_cast<long long>(**db->query_int("SELECT COUNT(*) FROM projects")));
        }

        // Let the generated files reach the disk first, so that their write-back does not
        // slow the hooks' own syncs; the first few runs warm the page cache and are not counted.
        ::sync();
        const int warm_up = 3;
        std::vector<double> start_ms, stop_ms, start_cpu, stop_cpu, base_ms, base_cpu;
        size_t context_bytes = 0;
        // Rounds -3, -2 and -1 run in full but are not recorded; counting starts at 0.
        for (int i = -warm_up; i < runs; ++i) {
            // Each round is a new session, and its start and stop share the id.
            std::string sid = "bench-" + std::to_string(i);
            auto s = run_noverra({"hook", "session-start"},
                                 json{{"session_id", sid}, {"cwd", cwd}, {"source", "startup"}}.dump(), env, work);
            check(s, "session-start");
            context_bytes = s.out.size();
            if (i >= 0) start_ms.push_back(s.ms), start_cpu.push_back(s.cpu_ms);
            auto t = run_noverra({"hook", "stop"},
                                 json{{"session_id", sid},
                                      {"cwd", cwd},
                                      {"transcript_path", gen.transcripts.front().path.string()}}
                                     .dump(),
                                 env, work);
            check(t, "stop");
            if (i >= 0) stop_ms.push_back(t.ms), stop_cpu.push_back(t.cpu_ms);
            // What starting the program alone costs on this machine right now, for scale.
            auto v = run_noverra({"version"}, "", env, work);
            check(v, "version");
            if (i >= 0) base_ms.push_back(v.ms), base_cpu.push_back(v.cpu_ms);
        }
        std::printf("session-start answer: %zu bytes\n", context_bytes);
        auto report = [&](const char* what, const std::vector<double>& wall, const std::vector<double>& cpu,
                          int target) {
            // The target is printed for comparison only; missing it does not change the exit
            // status.
            std::printf("%s: median %.1f ms (target %d ms), min %.1f, max %.1f; CPU median %.1f ms; %d runs\n", what,
                        median(wall), target, *std::min_element(wall.begin(), wall.end()),
                        *std::max_element(wall.begin(), wall.end()), median(cpu), runs);
        };
        report("hook session-start, nothing new to import", start_ms, start_cpu, 40);
        report("hook stop", stop_ms, stop_cpu, 10);
        std::printf("for scale, noverra version: median %.1f ms, CPU median %.1f ms\n", median(base_ms),
                    median(base_cpu));
        // HOOKS_BENCH_KEEP leaves the folder for profiling a single hook by hand.
        if (!std::getenv("HOOKS_BENCH_KEEP")) fs::remove_all(work);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hooks_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
