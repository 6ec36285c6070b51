// Whole-process timings of `noverra cloud status` against the stand-in service:
// signed out (no request), and signed in on the app-sized store with a sync key
// (one request for the account, and the count of waiting changes), before and
// after that store's first sync. `noverra version` gives the process start. The
// status is also built in this process, without and with the account request:
// `noverra cloud status` always asks for the account, the app's status mostly
// does not.
//
// Beside the wall time each process's processor time and page faults are
// printed: on a shared machine the wall time follows the other load, while the
// faults do not change from run to run, and a fresh page costs a new process
// more than its reading and hashing. NOVERRA_BENCH_BIN runs another `noverra`
// (an older build, say) against the same stand-in and stores; several, joined
// by ":", run by turns, one run of each after the other, so that a change in
// the machine's load or speed falls on all of them alike.
//
//   cloud_cli_bench [work-dir] [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noverra/cloud.hpp"
#include "noverra/cloud_account.hpp"
#include "noverra/db.hpp"
#include "standin.hpp"
#include "support/app_store.hpp"

namespace fs = std::filesystem;

namespace {

struct Run {
    double ms = 0;
    double cpu_ms = 0;  // user and system time of the process
    long faults = 0;    // its minor page faults
    int status = -1;
};

std::vector<std::string> noverra_bins() {
    const char* others = std::getenv("NOVERRA_BENCH_BIN");
    if (!others || !*others) return {NOVERRA_BIN};
    std::vector<std::string> bins;
    std::string_view rest = others;
    while (!rest.empty()) {
        const size_t colon = std::min(rest.find(':'), rest.size());
        if (colon > 0) bins.emplace_back(rest.substr(0, colon));
        rest.remove_prefix(std::min(colon + 1, rest.size()));
    }
    if (bins.empty()) bins.emplace_back(NOVERRA_BIN);
    return bins;
}

double ms_of(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `noverra ARGS` with NOVERRA_HOME = data, the service at `url`, secrets in the store.
Run run_noverra(const std::string& bin, const std::vector<std::string>& args, const fs::path& data,
                const std::string& url, const fs::path& scratch) {
    std::vector<std::string> argv_s{bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* path = std::getenv("PATH");
    std::vector<std::string> env_s = {"HOME=" + scratch.string(), "NOVERRA_HOME=" + data.string(),
                                      "CLAUDE_CONFIG_DIR=" + (scratch / ".claude").string(),
                                      "NOVERRA_CLOUD_URL=" + url, "NOVERRA_SECRETS=db",
                                      std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    Run r;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
        r.faults = usage.ru_minflt;
    }
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    posix_spawn_file_actions_destroy(&fa);
    return r;
}

void measure(const char* what, int runs, const char* target, const std::vector<std::string>& args,
             const fs::path& data, const std::string& url, const fs::path& scratch) {
    const std::vector<std::string> bins = noverra_bins();
    std::vector<std::vector<double>> ms(bins.size()), cpu(bins.size()), faults(bins.size());
    for (int i = 0; i < runs; ++i) {
        for (size_t b = 0; b < bins.size(); ++b) {
            Run r = run_noverra(bins[b], args, data, url, scratch);
            if (r.status != 0) {
                std::fprintf(stderr, "%s: %s: exit status %d\n", what, bins[b].c_str(), r.status);
                std::exit(1);
            }
            ms[b].push_back(r.ms);
            cpu[b].push_back(r.cpu_ms);
            faults[b].push_back(static_cast<double>(r.faults));
        }
    }
    for (size_t b = 0; b < bins.size(); ++b) {
        std::sort(ms[b].begin(), ms[b].end());
        std::string label = what;
        if (bins.size() > 1) {
            label += " [";
            label += std::to_string(b + 1);
            label += ']';
        }
        std::printf("%-58s median %7.2f ms  p90 %7.2f ms  cpu %7.2f ms  %5.0f faults  (%s)\n", label.c_str(),
                    ms[b][ms[b].size() / 2], ms[b][ms[b].size() * 9 / 10], median(cpu[b]), median(faults[b]), target);
    }
}

// build_cloud_status in this process on a connection opened for each run: the
// status without the process start, with or without asking for the account.
void measure_in_process(const char* what, int runs, const char* target, const fs::path& store, bool refresh,
                        std::optional<uint64_t>& pending) {
    using namespace noverra;
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto db = open_database(store);
        if (!db) {
            std::fprintf(stderr, "%s: %s\n", what, db.error().full_form().c_str());
            std::exit(1);
        }
        auto status = build_cloud_status(*db, refresh);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!status) {
            std::fprintf(stderr, "%s: %s\n", what, status.error().full_form().c_str());
            std::exit(1);
        }
        pending = status->pending;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-58s median %7.2f ms  p90 %7.2f ms  (%s)\n", what, ms[ms.size() / 2], ms[ms.size() * 9 / 10],
                target);
}

// The machine's load beside the figures: other builds change them.
void print_load(const char* when) {
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) std::printf("load average %s: %.2f\n", when, load[0]);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace noverra;
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "cloud-cli-bench-data";
    const int runs = std::max(5, argc > 2 ? std::atoi(argv[2]) : 40);
    fs::remove_all(work);
    fs::create_directories(work / "home/.claude");
    setenv("NOVERRA_SECRETS", "db", 1);

    test::CloudStandin service;
    const std::string url = service.url();
    const fs::path home = work / "home";
    const std::vector<std::string> bins = noverra_bins();
    for (size_t b = 0; b < bins.size(); ++b) {
        if (bins.size() > 1) std::printf("[%zu] ", b + 1);
        std::printf("noverra: %s\n", bins[b].c_str());
    }
    print_load("before");

    measure("noverra version (process start)", runs, "reference", {"version"}, work / "fresh", url, home);
    measure("cloud status, signed out (no request)", runs, "target <= 10 ms", {"cloud", "status"}, work / "fresh",
            url, home);
    // Signed in on an empty store without a sync key: the request alone, with
    // the loading of the HTTP library it needs, and no count.
    {
        auto db = open_database(work / "no-key");
        if (!db || !secret_set(*db, SECRET_TOKEN, service.add_device())) return 1;
    }
    measure("cloud status, signed in, no sync key (1 request, no count)", runs, "the round trip's share",
            {"cloud", "status"}, work / "no-key", url, home);

    // The app-sized store, signed in with a sync key: the status asks for the
    // account once and counts what the next push would send.
    const fs::path store = work / "store";
    if (auto made = bench::make_app_store(store); !made) {
        std::fprintf(stderr, "store: %s\n", made.error().full_form().c_str());
        return 1;
    }
    {
        auto db = open_database(store);
        if (!db) return 1;
        const SyncKey key = new_sync_key();
        const std::string token = service.add_device();
        CloudClient c = cloud_client(url, token);
        if (!cloud_call(c, "POST", "/v1/me/key", nlohmann::json{{"key_id", sync_key_id(key)}})) return 1;
        if (!secret_set(*db, SECRET_TOKEN, token) || !secret_set(*db, SECRET_KEY, format_sync_key(key))) return 1;
        auto ideas = db->query_int("SELECT COUNT(*) FROM memories");
        std::printf("store: %lld ideas\n", ideas && *ideas ? static_cast<long long>(**ideas) : -1LL);
    }
    measure("cloud status, signed in, nothing synced yet (1 request)", std::max(5, runs / 4),
            "one round trip more", {"cloud", "status"}, store, url, home);
    if (run_noverra(bins.front(), {"cloud", "sync"}, store, url, home).status != 0) {
        std::fprintf(stderr, "the first sync failed\n");
        return 1;
    }
    measure("cloud status, signed in, all synced (1 request)", runs, "one round trip more", {"cloud", "status"},
            store, url, home);

    // The same store as the processes see it: their home folder gives the
    // projects' natural keys, and with them the items.
    setenv("HOME", home.c_str(), 1);
    setenv("NOVERRA_CLOUD_URL", url.c_str(), 1);
    std::optional<uint64_t> pending;
    measure_in_process("  in process, store opened, no refresh", runs, "target <= 10 ms with the process start",
                       store, false, pending);
    measure_in_process("  in process, store opened, refresh (1 request)", runs, "one round trip more", store, true,
                       pending);
    std::printf("  pending after the first sync: %s\n", pending ? std::to_string(*pending).c_str() : "null");

    print_load("after");
    if (!std::getenv("NOVERRA_BENCH_KEEP")) fs::remove_all(work);
    return 0;
}
