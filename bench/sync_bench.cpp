// The sync engine on the benchmark store (200 projects, 5,000 chats, 10,000
// ideas) against the stand-in service on loopback: the first sync of a machine,
// a sync with nothing changed, the pull of everything onto a fresh machine, and
// the snapshot with its hashes alone. Peak memory of the process after each.
#include <sys/resource.h>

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
long peak_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}
void line(const char* what, double ms, const char* target) {
    std::printf("%-40s %9.1f ms  peak %5ld MiB  (target %s)\n", what, ms, peak_mib(), target);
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

    auto t0 = std::chrono::steady_clock::now();
    auto snap = snapshot_items(a, key);
    line("snapshot and hashes", ms_since(t0), "runs on every sync");
    std::printf("  items in the snapshot: %zu\n", snap.ok() ? snap->size() : 0);

    t0 = std::chrono::steady_clock::now();
    auto first = sync_now(a);
    line("first sync (push of every item)", ms_since(t0), "<= 3000 ms");
    if (!first) std::fprintf(stderr, "first: %s\n", first.error().full_form().c_str());
    else std::printf("  pushed %llu\n", static_cast<unsigned long long>(first->pushed));

    t0 = std::chrono::steady_clock::now();
    auto quiet = sync_now(a);
    line("sync with nothing changed", ms_since(t0), "<= 50 ms");
    if (!quiet) std::fprintf(stderr, "quiet: %s\n", quiet.error().full_form().c_str());

    Database b = machine(root / "b");
    t0 = std::chrono::steady_clock::now();
    auto fresh = sync_now(b);
    line("pull of everything onto a fresh machine", ms_since(t0), "<= 3000 ms");
    if (!fresh) std::fprintf(stderr, "fresh: %s\n", fresh.error().full_form().c_str());
    else std::printf("  pulled %llu, errors %llu\n", static_cast<unsigned long long>(fresh->pulled),
                     static_cast<unsigned long long>(fresh->errors));
    fs::remove_all(root);
    return 0;
}
