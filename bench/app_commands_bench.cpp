// Timings of the desktop app's interface commands, called in process through the
// dispatcher's frame (argument reading, the Mnem lock, the body, the answer's
// JSON) on a store of 200 projects, 5,000 chats and 10,000 ideas. The reads of the
// page's screens run first (at most 30 runs each), then every idea command runs on
// ideas of its own, so no run sees another's leftovers. Prints the median and the
// 99th percentile per command, where the time of the heavy reads goes, and the peak
// memory of the process.
//
//   build/bin/app_commands_bench [runs]
// NOVERRA_BENCH_KEEP=1 keeps the generated store and prints its folder;
// NOVERRA_BENCH_ONLY=<command> times only the reads of that command, for a profiler.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/answer_text.hpp"
#include "commands/frame.hpp"
#include "commands/records.hpp"
#include "noverra/briefing.hpp"
#include "noverra/chats.hpp"
#include "noverra/dashboard.hpp"
#include "noverra/db.hpp"
#include "noverra/groups.hpp"
#include "noverra/themes.hpp"
#include "state/state.hpp"
#include "support/app_store.hpp"

using namespace noverra;
using app::Json;
namespace fs = std::filesystem;

namespace {

// One command to time: its name, the arguments of run k and the most its median
// may take (0: no target), and a label when the name alone does not tell the case.
struct CommandBench {
    const char* name;
    std::function<Json(size_t k)> args;
    double target_ms = 0;
    const char* label = nullptr;
};

struct Figures {
    double median_ms, p99_ms;
};

// Of the whole process: the ranking cuts text on a few threads.
double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    size_t n = ms.size();
    double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
    size_t p99 = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1;
    return {median, ms[std::min(p99, n - 1)]};
}

// Runs every command `runs` times in turn; false when a call failed.
bool time_commands(app::AppState& state, const std::vector<CommandBench>& table, size_t runs) {
    for (const auto& c : table) {
        std::vector<double> ms, cpu;
        ms.reserve(runs);
        cpu.reserve(runs);
        for (size_t k = 0; k < runs; ++k) {
            Json args = c.args(k);
            double cpu_start = process_cpu_ms();
            auto start = std::chrono::steady_clock::now();
            app::Answer a = app::invoke_now(state, c.name, args);
            auto end = std::chrono::steady_clock::now();
            cpu.push_back(process_cpu_ms() - cpu_start);
            if (!a.ok) {
                std::fprintf(stderr, "%s %s failed: %s\n", c.name, args.dump().c_str(), a.text.c_str());
                return false;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
        Figures f = figures(std::move(ms));
        // The CPU time tells the command's own work from waiting for the disk to
        // confirm the commit.
        Figures fc = figures(std::move(cpu));
        std::printf("%-34s median %8.3f ms   p99 %8.3f ms   cpu median %7.3f ms   (%zu runs)", c.label ? c.label : c.name,
                    f.median_ms, f.p99_ms, fc.median_ms, runs);
        if (c.target_ms > 0) std::printf("   target %.0f ms %s", c.target_ms, f.median_ms <= c.target_ms ? "ok" : "OVER");
        std::printf("\n");
    }
    return true;
}

std::vector<std::string> texts(Database& db, const char* sql) {
    std::vector<std::string> out;
    auto st = db.prepare(sql);
    if (!st) return out;
    while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        out.push_back(*st->get_text(0));
    }
    return out;
}

// A slice of a pool; the pool must be large enough for every run.
struct Pool {
    std::vector<std::string> ids;
    size_t next = 0;
    // The next `n` ids, taken for good.
    std::vector<std::string> take(size_t n) {
        if (next + n > ids.size()) {
            std::fprintf(stderr, "benchmark pool exhausted\n");
            std::exit(1);
        }
        std::vector<std::string> out(ids.begin() + static_cast<long>(next), ids.begin() + static_cast<long>(next + n));
        next += n;
        return out;
    }
};

// The idea commands: review, editing and sharing.
std::vector<CommandBench> idea_commands(Database& db, size_t runs) {
    Pool proposed{texts(db, "SELECT id FROM memories WHERE status = 'new' AND hidden_status IS NULL ORDER BY id")};
    // Accepted, non-global ideas of public projects: each may be shared, copied and edited.
    Pool accepted{texts(db, "SELECT m.id FROM memories m JOIN projects p ON p.id = m.project_id"
                            " WHERE m.status IN ('reviewed', 'pinned') AND m.scope != 'global' AND p.private = 0"
                            " ORDER BY m.id")};
    Pool discarded{texts(db, "SELECT id FROM memories WHERE status = 'archived' AND hidden_status IS NULL ORDER BY id")};

    auto one_each = [runs](Pool& pool) { return pool.take(runs); };
    auto approve = one_each(proposed);
    auto pin = one_each(accepted);
    auto archive = one_each(accepted);
    auto propose = one_each(accepted);
    auto make_global = one_each(accepted);
    auto edit = one_each(accepted);
    auto merge_keep = one_each(accepted);
    auto promote_keep = one_each(accepted);
    auto copy = accepted.take(2 * runs);
    auto share = one_each(accepted);
    auto merge_fold = discarded.take(2 * runs);
    auto promote_fold = discarded.take(2 * runs);
    auto remove = one_each(discarded);
    // The chats of the ideas shared one by one: those stay accepted, so each chat
    // still has an idea to share when its turn comes.
    std::vector<std::string> share_chat;
    for (const auto& id : share)
        share_chat.push_back(db.query_text("SELECT origin_session FROM memories WHERE id = ?1", id)->value_or(""));

    auto by_id = [](std::vector<std::string> ids) {
        return [ids = std::move(ids)](size_t k) { return Json{{"id", ids[k]}}; };
    };
    auto target = [](size_t k) { return static_cast<int64_t>((k * 37) % 180) + 1; };
    return {
        {"approve", by_id(approve)},
        {"set_pinned", [pin](size_t k) { return Json{{"id", pin[k]}, {"pinned", true}}; }},
        {"archive", by_id(archive)},
        {"restore", by_id(archive)},
        {"propose", by_id(propose)},
        {"make_global", by_id(make_global)},
        {"create_memory",
         [target](size_t k) {
             return Json{{"projectId", target(k)},
                         {"edit", {{"name", "bench idea " + std::to_string(k)}, {"description", "made by the benchmark"},
                                   {"body", "a body long enough to be indexed like a real one"}}}};
         }},
        {"edit_memory",
         [edit](size_t k) {
             return Json{{"id", edit[k]}, {"edit", {{"body", "edited body " + std::to_string(k)}}}};
         }},
        {"merge",
         [merge_keep, merge_fold](size_t k) {
             return Json{{"keep", merge_keep[k]}, {"ids", {merge_fold[2 * k], merge_fold[2 * k + 1]}}};
         }},
        {"promote",
         [promote_keep, promote_fold](size_t k) {
             return Json{{"keep", promote_keep[k]}, {"ids", {promote_fold[2 * k], promote_fold[2 * k + 1]}}};
         }},
        {"copy_ideas",
         [copy, target](size_t k) { return Json{{"ids", {copy[2 * k], copy[2 * k + 1]}}, {"project", target(k)}}; }},
        {"delete_idea", by_id(remove)},
        {"share_ideas",
         [share, target](size_t k) { return Json{{"ids", {share[k]}}, {"targets", {target(k), target(k + 1)}}}; }},
        {"share_chat",
         [share_chat, target](size_t k) { return Json{{"id", share_chat[k]}, {"targets", {target(k + 2)}}}; }},
        {"unshare",
         [share, target](size_t k) {
             return Json{{"shares", {{{"memory_id", share[k]}, {"project_id", target(k)}},
                                     {{"memory_id", share[k]}, {"project_id", target(k + 1)}}}}};
         }},
    };
}

// The reads behind the page's screens: overview, lists, search, inbox, detail,
// project page, chat panel and map.
std::vector<CommandBench> view_commands(Database& db) {
    std::vector<std::string> active = texts(db, "SELECT id FROM memories WHERE status != 'archived' ORDER BY id");
    std::vector<std::string> chats = texts(db, "SELECT s.id FROM sessions s JOIN projects p ON p.id = s.project_id"
                                               " WHERE s.hidden_at IS NULL AND p.hidden_at IS NULL ORDER BY s.id");
    std::vector<std::string> queries = {"cache retry", "Redis", "deploy config", "token", "schema", "Kafka worker"};
    auto spread = [](const std::vector<std::string>& v, size_t k) { return v[(k * 7919) % v.size()]; };
    auto none = [](size_t) { return Json::object(); };
    // The projects of the most chats and ideas come first: ids 1 to 10.
    auto project = [](size_t k) { return Json{{"id", static_cast<int64_t>(k % 10) + 1}}; };
    return {
        {"overview", none, 40},
        {"inbox", none, 40},
        {"ideas", none, 40},
        {"mnem_map", [](size_t) { return Json{{"filter", Json::object()}}; }, 40},
        {"project_detail", project, 40},
        {"memory_detail", [active, spread](size_t k) { return Json{{"id", spread(active, k)}}; }, 10},
        {"chat_detail", [chats, spread](size_t k) { return Json{{"id", spread(chats, k)}}; }, 10},
        {"search_ideas", [queries](size_t k) { return Json{{"query", queries[k % queries.size()]}}; }, 10},
        {"list_memories", [](size_t) { return Json{{"filter", Json::object()}}; }, 10, "list_memories (default filter)"},
        // The page's other reads, without a target.
        {"mnem_map", [](size_t) { return Json{{"filter", {{"include_empty", true}, {"days", 30}}}}; }, 0,
         "mnem_map (include_empty, 30 days)"},
        {"related_ideas", [active, spread](size_t k) { return Json{{"id", spread(active, k)}}; }},
        {"project_card", project},
        {"recent_chats", [](size_t) { return Json{{"limit", 100}}; }},
        {"list_memories", [](size_t) { return Json{{"filter", {{"status", "all"}, {"limit", 5000}}}}; }, 0,
         "list_memories (all, 5000)"},
    };
}

// Where the time of the heavy reads goes: the store and insight functions the
// commands call, each timed on its own.
void time_parts(Database& db, size_t runs) {
    std::vector<Memory> active = query_memories(db, MemoryFilter{.limit = 5000}).value();
    std::vector<Memory> proposed = query_memories(db, MemoryFilter{.limit = 5000, .status = std::string("new")}).value();
    Project busiest = get_project(db, 1).value();
    ListedIdeaTexts active_texts = listed_idea_texts(db, 5000).value();
    std::vector<size_t> first_40(40);
    for (size_t i = 0; i < first_40.size(); ++i) first_40[i] = i;
    const std::vector<std::pair<const char*, std::function<void()>>> parts = {
        {"build_overview", [&] { (void)build_overview(db); }},
        {"  consolidation_suggestions", [&] { (void)consolidation_suggestions(db); }},
        {"  list_projects", [&] { (void)list_projects(db); }},
        {"read the 5,000 active ideas", [&] { (void)query_memories(db, MemoryFilter{.limit = 5000}); }},
        {"build_themes", [&] { (void)build_themes(db, active); }},
        {"origin_chat_titles (inbox)", [&] { (void)origin_chat_titles(db, proposed); }},
        {"rank_search (40 matches)",
         [&] { (void)rank_search(active, std::vector<Memory>(active.begin(), active.begin() + 40)); }},
        {"the active ideas' texts", [&] { (void)listed_idea_texts(db, 5000); }},
        {"rank_search_texts (40 matches)", [&] { (void)rank_search_texts(active_texts.texts, first_40); }},
        {"full-text matches (cache retry)", [&] { (void)full_text_match_seqs(db, "cache retry", 40); }},
        {"pending_chats, catch-up count", [&] { (void)pending_chats(db, std::nullopt, 0, PendingMode::Pending); }},
        {"recompute_groups", [&] { (void)recompute_groups(db); }},
        {"build_briefing (project 1)", [&] { (void)build_briefing(db, busiest, briefing_budget(db), false); }},
        {"project 1's own ideas", [&] { (void)query_memories(db, MemoryFilter{.limit = 5000, .project_id = 1}); }},
        {"5,000 idea records written", [&] { (void)app::answer_text(app::idea_records(active)); }},
    };
    std::printf("where the time of the heavy reads goes:\n");
    for (const auto& [label, fn] : parts) {
        std::vector<double> ms;
        for (size_t k = 0; k < runs; ++k) {
            double start = process_cpu_ms();
            fn();
            ms.push_back(process_cpu_ms() - start);
        }
        std::printf("  %-32s cpu median %8.3f ms\n", label, figures(std::move(ms)).median_ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    size_t runs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    if (runs == 0) runs = 1;
    fs::path dir = fs::temp_directory_path() / ("noverra-app-bench-" + std::to_string(getpid()));
    fs::remove_all(dir);

    auto t0 = std::chrono::steady_clock::now();
    if (Status st = bench::make_app_store(dir); !st) {
        std::fprintf(stderr, "store: %s\n", st.error().full_form().c_str());
        return 1;
    }
    auto t1 = std::chrono::steady_clock::now();
    std::printf("store of 200 projects, 5000 chats, 5000 active and 5000 discarded ideas made in %.0f ms\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count());

    auto shared = open_database(dir);
    auto own = open_database(dir);
    if (!shared || !own) {
        std::fprintf(stderr, "cannot open the store\n");
        return 1;
    }
    app::AppState state(app::DataDir{dir}, std::move(shared).value());
    // The breakdown's own connection reads the store the way the app's does.
    (void)own->exec("PRAGMA mmap_size = " + std::to_string(app::APP_MMAP_BYTES));
    // The reads first: the idea commands change the store as they go.
    size_t view_runs = std::min<size_t>(runs, 30);
    std::vector<CommandBench> views = view_commands(*own);
    if (const char* only = std::getenv("NOVERRA_BENCH_ONLY")) {
        std::erase_if(views, [only](const CommandBench& c) { return std::string_view(c.name) != only; });
        bool ok = time_commands(state, views, runs);
        if (std::getenv("NOVERRA_BENCH_KEEP")) std::printf("store kept in %s\n", dir.c_str());
        else fs::remove_all(dir);
        return ok ? 0 : 1;
    }
    bool ok = time_commands(state, views, view_runs);
    if (ok) time_parts(*own, std::max<size_t>(view_runs / 3, 5));
    std::vector<CommandBench> table = idea_commands(*own, runs);
    ok = ok && time_commands(state, table, runs);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);

    if (std::getenv("NOVERRA_BENCH_KEEP")) std::printf("store kept in %s\n", dir.c_str());
    else fs::remove_all(dir);
    return ok ? 0 : 1;
}
