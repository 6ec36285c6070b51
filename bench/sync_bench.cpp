// The sync engine on the benchmark store (200 projects, 5,000 chats, 10,000
// ideas) against the stand-in service on loopback: the first sync of a machine,
// a sync with nothing changed, the pull of everything onto a fresh machine, and
// the snapshot with its hashes alone. Peak memory of the process after each.
// Also the count of waiting changes that the status shows, when nothing waits:
// the same decision, read on several connections at once.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "noverra/db.hpp"
#include "noverra/sync.hpp"
#include "standin.hpp"
#include "support/app_store.hpp"

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
// The processor time of the whole process (the stand-in's threads included):
// on a busy machine it moves less than the wall-clock time.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}
long peak_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}
struct Timer {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = cpu_ms();
};
void line(const char* what, const Timer& t, const char* target) {
    std::printf("%-40s %9.1f ms  (cpu %8.1f ms)  peak %5ld MiB  (target %s)\n", what, ms_since(t.wall),
                cpu_ms() - t.cpu, peak_mib(), target);
}

}  // namespace

int main() {
    using namespace noverra;
    namespace fs = std::filesystem;
    setenv("NOVERRA_SECRETS", "db", 1);
    const fs::path root = fs::temp_directory_path() / ("sync-bench-" + std::to_string(getpid()));
    fs::remove_all(root);
    if (auto st = bench::make_app_store(root / "a"); !st) {
        std::fprintf(stderr, "store: %s\n", st.error().full_form().c_str());
        return 1;
    }
    test::CloudStandin service;
    // As the real service: a machine's own pushes do not come back to it.
    service.set_own_items_back(false);
    const SyncKey key = new_sync_key();
    auto machine = [&](const fs::path& dir) {
        Database db = std::move(open_database(dir)).value();
        const std::string token = service.add_device();
        CloudClient c = cloud_client(service.url(), token);
        (void)cloud_call(c, "POST", "/v1/me/key", nlohmann::json{{"key_id", sync_key_id(key)}});
        (void)set_setting(db, "cloud.server", service.url());
        (void)secret_set(db, SECRET_TOKEN, token);
        (void)secret_set(db, SECRET_KEY, format_sync_key(key));
        return db;
    };
    Database a = machine(root / "a");

    // The quick figures are the fastest of a few runs: on a shared machine a
    // single run mostly measures the neighbours.
    auto fastest = [](int runs, auto&& step) {
        double best_wall = 1e300, best_cpu = 1e300;
        for (int i = 0; i < runs; ++i) {
            Timer t;
            step();
            best_wall = std::min(best_wall, ms_since(t.wall));
            best_cpu = std::min(best_cpu, cpu_ms() - t.cpu);
        }
        return std::pair{best_wall, best_cpu};
    };
    auto best_line = [](const char* what, std::pair<double, double> best, const char* target) {
        std::printf("%-40s %9.1f ms  (cpu %8.1f ms)  peak %5ld MiB  (target %s; fastest of 5)\n", what, best.first,
                    best.second, peak_mib(), target);
    };
    size_t items = 0;
    best_line("snapshot and hashes", fastest(5, [&] {
                  auto snap = snapshot_items(a, key);
                  items = snap.ok() ? snap->size() : 0;
              }),
              "runs on every sync");
    std::printf("  items in the snapshot: %zu\n", items);

    Timer t0;
    auto first = sync_now(a);
    line("first sync (push of every item)", t0, "<= 3000 ms");
    if (!first) std::fprintf(stderr, "first: %s\n", first.error().full_form().c_str());
    else std::printf("  pushed %llu\n", static_cast<unsigned long long>(first->pushed));

    // NOVERRA_QUIET_SYNCS=n runs only n syncs with nothing changed after the
    // first: a loop to profile.
    if (const char* quiet_runs = std::getenv("NOVERRA_QUIET_SYNCS")) {
        const int runs = std::atoi(quiet_runs);
        t0 = Timer();
        for (int i = 0; i < runs; ++i) (void)sync_now(a);
        std::printf("%d syncs with nothing changed: %.1f ms each, peak %ld MiB\n", runs,
                    ms_since(t0.wall) / std::max(runs, 1), peak_mib());
        fs::remove_all(root);
        return 0;
    }
    best_line("sync with nothing changed", fastest(5, [&] {
                  auto quiet = sync_now(a);
                  if (!quiet) std::fprintf(stderr, "quiet: %s\n", quiet.error().full_form().c_str());
                  else if (quiet->pushed + quiet->pulled) std::fprintf(stderr, "quiet: items moved\n");
              }),
              "<= 50 ms");
    uint64_t waiting = 0;
    best_line("count of waiting changes", fastest(5, [&] {
                  auto counted = count_outgoing(a, key);
                  if (!counted) std::fprintf(stderr, "count: %s\n", counted.error().full_form().c_str());
                  else waiting = *counted;
              }),
              "part of the status");
    std::printf("  waiting: %llu\n", static_cast<unsigned long long>(waiting));

    Database b = machine(root / "b");
    t0 = Timer();
    auto fresh = sync_now(b);
    line("pull of everything onto a fresh machine", t0, "<= 3000 ms");
    if (!fresh) std::fprintf(stderr, "fresh: %s\n", fresh.error().full_form().c_str());
    else std::printf("  pulled %llu, errors %llu\n", static_cast<unsigned long long>(fresh->pulled),
                     static_cast<unsigned long long>(fresh->errors));
    fs::remove_all(root);
    return 0;
}
