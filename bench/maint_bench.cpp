// The maintenance commands the window calls most or on the largest stores, run
// through the dispatcher's frame on this thread (invoke_now):
// - change_marker, polled every two seconds, over 100,000 events (target 0.2 ms);
// - removed and both removal previews over 5,000 active and 5,000 discarded ideas,
//   200 projects and 5,000 chats (target 10 ms);
// - refresh_import with nothing new, against `noverra import` on the same folder
//   (target: that figure plus 5 ms);
// - usage_report for all the time over a year of history of 2,000 chats (target 20 ms).
//
//   maint_bench [transcripts=2000] [memory-files=500] [total-MB=256]
//
// Data lives under the build folder (bench-maint/), never under /tmp.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "commands/frame.hpp"
#include "noverra/db.hpp"
#include "state/state.hpp"
#include "support/app_store.hpp"
#include "support/claude_gen.hpp"
#include "support/noverra_run.hpp"

namespace fs = std::filesystem;
using namespace noverra;
using app::Json;

namespace {

// Passes a good status through silently; a failed one is printed in full behind the label `what`.
// The false result lets a benchmark give up with a plain return, which main turns into exit code
// 1.
bool check(const Status& st, const char* what) {
    if (st) return true;
    std::fprintf(stderr, "%s: %s\n", what, st.error().full_form().c_str());
    return false;
}

// A fresh data folder and the app's state on it.
std::unique_ptr<app::AppState> open_app(const fs::path& data) {
    fs::remove_all(data);
    auto db = open_database(data);
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().full_form().c_str());
        std::exit(1);
    }
    // The folder has to be derived while `db` still holds the database; the next line moves it
    // into the state.
    app::DataDir dir{app::derive_data_dir(*db, data)};
    return std::make_unique<app::AppState>(std::move(dir), std::move(db).value());
}

// Median milliseconds of `runs` calls; stops the benchmark when a call fails.
double median_ms(app::AppState& state, const char* command, const Json& args, int runs) {
    // `runs` must be at least 1, since the middle element is read without a check. An odd count
    // gives a true middle: 2001 runs pick index 1000 of the sorted times, 51 pick index 25. An
    // even count would give the upper of the two middle values.
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        app::Answer a = app::invoke_now(state, command, args);
        // The clock is read before the answer is checked or freed, so neither is part of the
        // figure.
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!a.ok) {
            std::fprintf(stderr, "%s failed: %s\n", command, a.text.c_str());
            std::exit(1);
        }
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// A time equal to the target passes. OVER is a printed mark only: a missed target changes neither
// a benchmark's return value nor the exit code.
void report(const char* what, double ms, double target) {
    std::printf("%-40s %8.3f ms   (target %g ms)%s\n", what, ms, target, ms <= target ? "" : "   OVER");
}

// ---------------------------------------------------------------------------

bool bench_change_marker(const fs::path& work) {
    auto state = open_app(work / "marker");
    Database& db = state->mnem.db;
    // All the inserts share one transaction; without it each of the 100,000 would be committed on
    // its own and filling the store would take far longer.
    if (!check(db.exec("BEGIN"), "begin")) return false;
    auto st = db.prepare("INSERT INTO events (at, kind, memory_id, project_id) VALUES (?1, 'created', ?2, 1)");
    if (!st) return false;
    for (int i = 0; i < 100000; ++i) {
        char id[16];
        // Nine characters and the terminator fit in the 16 bytes: i = 99999 gives m0001869f. The
        // zero padding keeps the ids in the order of i when they are sorted as text.
        std::snprintf(id, sizeof id, "m%08x", i);
        if (!check(st->bind_all(format_timestamp(1735689600 + i), id), "bind") || !check(st->run(), "insert"))
            return false;
        st->reset();
    }
    if (!check(db.exec("COMMIT"), "commit")) return false;
    report("change_marker, 100,000 events", median_ms(*state, "change_marker", Json::object(), 2001), 0.2);
    return true;
}

// The idea commands' benchmark store (200 projects, 5,000 chats, 5,000 active and
// 5,000 discarded ideas), then 10 projects and 100 chats removed through the app.
bool bench_removal(const fs::path& work) {
    fs::path data = work / "removal";
    fs::remove_all(data);
    if (!check(bench::make_app_store(data), "store")) return false;
    auto db = open_database(data);
    if (!db) return false;
    app::AppState state(app::DataDir{data}, std::move(db).value());
    // Takes ids 20, 40 and so on up to 200. Project 7, used for the preview below, is not among
    // them.
    for (int p = 1; p <= 10; ++p)
        if (!app::invoke_now(state, "remove_project", {{"id", p * 20}}).ok) return false;
    // Steps of 37 pick chats 0, 37, 74 and so on up to 3663. Chat 1, previewed below, is no
    // multiple of 37 and so is not removed here.
    for (size_t c = 0; c < 100; ++c)
        if (!app::invoke_now(state, "remove_chat", {{"id", bench::bench_chat_id(c * 37)}}).ok) return false;

    Json removed = Json::parse(app::invoke_now(state, "removed", Json::object()).text);
    std::printf("store: 10,000 ideas, 200 projects, 5,000 chats; removed lists %zu projects, %zu chats, %zu of %lld "
                "discarded ideas\n",
                removed["projects"].size(), removed["chats"].size(), removed["ideas"].size(),
                static_cast<long long>(removed["ideas_total"].get<int64_t>()));
    report("removed", median_ms(state, "removed", Json::object(), 51), 10);
    report("preview_remove_chat", median_ms(state, "preview_remove_chat", {{"id", bench::bench_chat_id(1)}}, 201), 10);
    report("preview_remove_project", median_ms(state, "preview_remove_project", {{"id", 7}}, 201), 10);
    return true;
}

// Folders as the import benchmark makes them, smaller in bytes: with nothing
// new, the import's cost is in the number of files, not in their size.
bool bench_refresh_import(const fs::path& work, int transcripts, int memory_files, uint64_t total_mb) {
    fs::path home = work / "home", data = work / "import-data", claude = home / ".claude";
    fs::remove_all(home);
    fs::remove_all(data);
    fs::create_directories(home);
    bench::ClaudeGenOptions o;
    o.transcripts = transcripts;
    o.memory_files = memory_files;
    o.small_total_bytes = total_mb << 20;
    // 2,000 transcripts give 166 projects; a run with fewer than 48 still gets 4.
    o.projects = std::max(4, transcripts / 12);
    o.scratch_folders = 6;
    bench::generate_claude_folder(claude, o);
    ::sync();

    // The first import does the real work and stays out of the figures; the 15 after it find the
    // folder unchanged, which is the case to compare with. It must succeed, or the later runs
    // would still have files to take in.
    auto first = bench::run_noverra(home, data, claude, "import");
    if (first.status != 0) return false;
    std::vector<double> cli;
    for (int i = 0; i < 15; ++i) cli.push_back(bench::run_noverra(home, data, claude, "import").seconds * 1000);
    std::sort(cli.begin(), cli.end());

    // Points this process at the same three folders that run_noverra was given, before the
    // database is opened and refresh_import runs. The values stay set for the rest of the process,
    // and this benchmark is the last one main starts.
    setenv("HOME", home.c_str(), 1);
    setenv("NOVERRA_HOME", data.c_str(), 1);
    setenv("CLAUDE_CONFIG_DIR", claude.c_str(), 1);
    auto db = open_database(data);
    if (!db) return false;
    app::AppState state(app::DataDir{data}, std::move(db).value());
    double in_app = median_ms(state, "refresh_import", Json::object(), 15);
    std::printf("import folder: %d transcripts, %d memory files, %llu MB\n", transcripts, memory_files,
                static_cast<unsigned long long>(total_mb));
    std::printf("%-40s %8.3f ms   (median of 15, a process each)\n", "noverra import, nothing new", cli[cli.size() / 2]);
    // The target is itself measured: a command-line median of 30 ms allows 35 ms in the app.
    report("refresh_import, nothing new", in_app, cli[cli.size() / 2] + 5);
    return true;
}

// 2,000 chats over the last 365 days, each active on a few days with one or two
// models, as the scan stores them.
bool bench_usage_report(const fs::path& work) {
    auto state = open_app(work / "usage");
    Database& db = state->mnem.db;
    // The fixed seed repeats the same sequence of draws on each run; the days still move, as they
    // are counted back from today.
    std::mt19937_64 r(7);
    auto below = [&r](uint64_t n) { return r() % n; };
    static const char* const models[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805",
                                         "claude-haiku-4-5-20251001"};
    if (!check(db.exec("BEGIN"), "begin")) return false;
    for (int p = 1; p <= 40; ++p)
        if (!check(db.execute("INSERT INTO projects (id, root, name, created_at) VALUES (?1, ?2, ?3, 't')", int64_t{p},
                              std::string("/Users/alex/code/u").append(std::to_string(p)), std::string("u").append(std::to_string(p))),
                   "project"))
            return false;
    // Whole days since the epoch. The division drops the hours, so multiplying by 86400 further
    // down lands on midnight UTC.
    int64_t today = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() /
                    86400;
    uint64_t rows = 0;
    for (int c = 0; c < 2000; ++c) {
        std::string session = std::string("0000").append(std::to_string(100000 + c)) + "-aaaa-4bbb-8ccc-dddddddddddd";
        std::string dir = std::string("/Users/alex/.claude/projects/-Users-alex-code-u").append(std::to_string(1 + c % 40));
        std::string path = dir + "/" + session + ".jsonl";
        // Chats with c = 0, 4, 8 and so on get usage but no sessions row, so 500 of the 2,000
        // usage files have no matching chat in the store.
        if (c % 4 && !check(db.execute("INSERT INTO sessions (id, project_id, title, started_at) VALUES (?1, ?2, ?3, 't')",
                                       session, int64_t{1 + c % 40}, std::string("chat ").append(std::to_string(c))),
                            "chat"))
            return false;
        if (!check(db.execute("INSERT INTO usage_files (path, dir, session_id, is_sub, mark, scanned_at) VALUES "
                              "(?1, ?2, ?3, 0, '1:1', 't')",
                              path, dir, session),
                   "usage file"))
            return false;
        int64_t first = today - static_cast<int64_t>(below(365));
        int span = 1 + static_cast<int>(below(6));
        for (int d = 0; d < span; ++d) {
            std::string day = format_timestamp((first + d) * 86400).substr(0, 10);
            // The condition draws anew at each test: m = 0 always passes, m = 1 passes about half
            // the time and m = 2 never does, so a day gets one or two rows.
            for (int m = 0; m < 1 + static_cast<int>(below(2)); ++m) {
                // (c + m) % 3 gives the two rows of a day different models: for c = 5, indexes 2
                // and 0. Path, day and model together therefore never repeat here.
                Status st = db.execute(
                    "INSERT OR IGNORE INTO usage_daily (path, day, model, input, output, cache_write, cache_read, "
                    "calls) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                    path, day, models[(c + m) % 3], int64_t(below(20000)), int64_t(below(80000)),
                    int64_t(below(400000)), int64_t(below(9000000)), int64_t(1 + below(300)));
                if (!check(st, "usage row")) return false;
                ++rows;
            }
        }
    }
    if (!check(db.exec("COMMIT"), "commit")) return false;
    std::printf("usage: 2,000 chats over 365 days, %llu day rows\n", static_cast<unsigned long long>(rows));
    report("usage_report, all the time", median_ms(*state, "usage_report", Json::object(), 51), 20);
    report("usage_report, 30 days", median_ms(*state, "usage_report", {{"days", 30}}, 51), 20);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    auto arg = [&](int i, uint64_t fallback) { return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback; };
    // The build folder is taken to be two levels above the program: build/bin/noverra would give
    // build.
    fs::path build = fs::path(NOVERRA_BIN).parent_path().parent_path();
    fs::path work = build / "bench-maint";
    fs::remove_all(work);
    fs::create_directories(work);
    // The && chain stops at the first benchmark that fails, so the ones after it do not run.
    bool ok = bench_change_marker(work) && bench_removal(work) && bench_usage_report(work) &&
              bench_refresh_import(work, static_cast<int>(arg(1, 2000)), static_cast<int>(arg(2, 500)), arg(3, 256));
    if (!std::getenv("NOVERRA_BENCH_KEEP")) fs::remove_all(work);
    return ok ? 0 : 1;
}
