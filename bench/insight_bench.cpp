// Timings of the insight functions over a store of 5,000 active ideas, the most
// the app reads per call. Prints the median and the slowest of several runs.
//
//   build/bin/insight_bench [ideas] [runs]
// NOVERRA_BENCH_KEEP=1 keeps the generated store and prints its folder.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "noverra/dashboard.hpp"
#include "noverra/db.hpp"
#include "noverra/themes.hpp"

using namespace noverra;
namespace fs = std::filesystem;

namespace {

// Text that reads like saved ideas: a technical vocabulary with a skewed
// frequency, English glue words, product names written capitalised in
// mid-sentence, sentences ended by full stops and line feeds.
struct Writer {
    // The constructor, the text methods and insert_store all draw from this one generator. The
    // fixed seed makes the store repeatable, but adding, dropping or moving a single draw changes
    // everything generated after it.
    std::mt19937 rng{20250314};
    // Filled by the constructor with each stem joined to each tail.
    std::vector<std::string> terms;
    // The order is the ranking: weights of 1, 1/2, 1/3 and so on make the first name twice as
    // frequent as the second and 21 times as frequent as the last.
    std::vector<std::string> names = {"Kafka",  "Redis",    "Postgres", "Docker",  "Terraform", "GraphQL", "Sentry",
                                      "Stripe", "Webpack",  "Jest",     "Pandas",  "Kubernetes", "Nginx",  "Celery",
                                      "Apache", "Airflow",  "Django",   "FastAPI", "Prisma",    "Vite",    "Grafana"};
    std::vector<std::string> glue = {"the", "and", "when", "should", "with", "before", "after", "into", "because",
                                     "this", "that", "for", "always", "never", "instead", "from", "only", "then"};
    // Picks an index into terms. It gets its weights at the end of the constructor; before that it
    // would yield 0 each time.
    std::discrete_distribution<size_t> term_pick;
    std::discrete_distribution<size_t> name_pick;

    Writer() {
        const char* stems[] = {"cache", "deploy", "build", "config", "schema", "index", "query", "token", "retry",
                               "timeout", "migration", "worker", "queue", "bundle", "route", "handler", "session",
                               "script", "lint", "format", "release", "branch", "commit", "test", "fixture", "mock",
                               "client", "server", "socket", "stream", "parser", "logger", "metric", "alert", "backup"};
        // The empty tail keeps the bare stem as a word of its own.
        const char* tails[] = {"", "s", "er", "ing", "ed", "able", "ment", "ion", "ity", "ness", "al", "ive",
                               "or", "ure", "ant", "ary", "ist", "ize", "ful", "less", "ward", "like", "ship", "hood",
                               "dom", "ism", "ory", "ent", "ial", "ous", "ic", "ify", "en", "ly", "age", "ee",
                               "ette", "let", "ling", "ster", "craft", "work", "line", "point", "side", "set",
                               "path", "port", "map", "pool", "gate", "hub", "kit", "log", "box", "base",
                               "cell", "core", "flow", "loop", "mark", "node", "pack", "rack", "ring", "slot",
                               "tier", "unit", "view", "zone", "file", "key", "tag", "id", "op", "bus", "job",
                               "cli", "api", "app", "sdk", "ui", "db", "fs", "vm", "os", "io", "ci", "cd", "qa", "ux",
                               "wip", "dev", "env", "ops", "sec", "net", "web", "cpu", "gpu", "ram", "ssd",
                               "lib", "doc", "src", "bin", "tmp", "var", "etc", "usr", "opt", "srv", "mnt", "run",
                               "sys", "proc", "dns", "tls", "ssh", "ftp", "http", "tcp", "udp", "ip", "vpn", "cdn",
                               "orm", "sql", "csv", "xml", "yaml", "toml", "json", "html", "css", "svg", "png"};
        for (const char* s : stems)
            for (const char* t : tails) terms.push_back(std::string(s) + t);
        std::vector<double> w;
        // The weight falls with the rank, as word frequencies do. Adding 3 flattens the top: the
        // first two terms weigh 1/3 and 1/4, where plain ranks would make the first twice as
        // common.
        for (size_t i = 0; i < terms.size(); ++i) w.push_back(1.0 / static_cast<double>(i + 3));
        // Without the shuffle the heaviest ranks would all go to variants of the first stem. The
        // weights belong to positions, so moving the terms leaves them valid.
        std::shuffle(terms.begin(), terms.end(), rng);
        term_pick = std::discrete_distribution<size_t>(w.begin(), w.end());
        std::vector<double> nw;
        for (size_t i = 0; i < names.size(); ++i) nw.push_back(1.0 / static_cast<double>(i + 1));
        name_pick = std::discrete_distribution<size_t>(nw.begin(), nw.end());
    }
    std::string word() {
        // Out of 100, values 0 to 29 give a glue word, 30 to 34 a product name and 35 to 99 a
        // technical term.
        unsigned r = rng() % 100;
        if (r < 30) return glue[rng() % glue.size()];
        if (r < 35) return names[name_pick(rng)];
        return terms[term_pick(rng)];
    }
    std::string sentence(size_t words) {
        std::string s;
        for (size_t i = 0; i < words; ++i) {
            std::string w = word();
            // Capitalises the opening word, so a capital further on marks a product name. The cast
            // matters because toupper is undefined for negative char values.
            if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
            // About one gap in twelve gets a comma. The first word has no separator and draws no
            // number for one.
            if (!s.empty()) s += (rng() % 12 == 0) ? ", " : " ";
            s += w;
        }
        return s;
    }
    // Each sentence has min_words to min_words + spread - 1 words, so 6 and 14 give 6 to 19. The
    // spread must not be 0, as it is a divisor.
    std::string text(size_t sentences, size_t min_words, size_t spread) {
        std::string s;
        for (size_t i = 0; i < sentences; ++i) {
            // About one sentence break in four is a line feed, the others are spaces.
            if (!s.empty()) s += (rng() % 4 == 0) ? ".\n" : ". ";
            s += sentence(min_words + rng() % spread);
        }
        return s + ".";
    }
};

// Returns the number of ideas asked for, or -1 at the first write that fails, with the transaction
// not committed; main then gives up.
int64_t insert_store(Database& db, size_t ideas) {
    Writer w;
    std::vector<int64_t> projects;
    for (int p = 0; p < 30; ++p) projects.push_back(*ensure_project(db, "/work/repo" + std::to_string(p)));
    std::vector<std::string> topics = {"billing", "infra", "frontend", "data", "auth", "search"};
    if (!db.exec("BEGIN").ok()) return -1;
    // The 30 projects take the six topics in turn, so each topic covers five projects.
    for (size_t p = 0; p < projects.size(); ++p)
        if (!db.execute("INSERT INTO project_topics (project_id, topic) VALUES (?1, ?2)", projects[p],
                        topics[p % topics.size()])
                 .ok())
            return -1;
    // Taken in turn by i % 5: of 5,000 ideas 3,000 are reviewed, 1,000 new and 1,000 pinned. The
    // new ones later form the inbox list.
    const char* statuses[] = {"reviewed", "reviewed", "reviewed", "new", "pinned"};
    std::vector<std::pair<std::string, std::string>> earlier;
    for (size_t i = 0; i < ideas; ++i) {
        char id[16];
        // The remainder keeps the product within eight hex digits, which with the leading m and
        // the closing null fit the buffer. 1 becomes m9e3779b1 and 2 becomes m3c6ef363.
        std::snprintf(id, sizeof id, "m%08zx", i * 2654435761u % 0xffffffffu);
        std::string name = w.sentence(3 + w.rng() % 5);
        // Cutting at a byte count cannot split a character, because the vocabulary is plain ASCII.
        if (name.size() > 120) name.resize(120);
        std::string description = w.text(1 + w.rng() % 2, 8, 12);
        if (description.size() > 400) description.resize(400);
        // Three to eight sentences, drawn before the repeat is decided, so a near repeat still has
        // a body of its own.
        std::string body = w.text(3 + w.rng() % 6, 6, 14);
        // Some ideas are near repeats of an earlier one, as ideas from many chats are.
        if (!earlier.empty() && w.rng() % 10 == 0) {
            // About one idea in ten takes over an earlier name unchanged and its description with
            // one word added. That earlier idea may itself be a repeat, so clusters of more than
            // two can form.
            const auto& e = earlier[w.rng() % earlier.size()];
            name = e.first;
            description = e.second + " " + w.word();
            // Cut again, since the added word may pass the limit; for a description already at 400
            // bytes nothing of the addition remains.
            if (description.size() > 400) description.resize(400);
        }
        // The reference e into this vector is out of use by now; growing the vector could leave it
        // dangling.
        earlier.emplace_back(name, description);
        // The 600 chat ids are the ones the sessions loop below inserts, so each origin has its
        // row once the store is complete.
        std::string chat = "chat-" + std::to_string(w.rng() % 600);
        int64_t project = projects[w.rng() % projects.size()];
        // Global wins over a topic when the scope is chosen: about 20% of the ideas are global,
        // 10% topic and 70% project. A global idea can still carry a topic value.
        bool global = w.rng() % 5 == 0;
        std::optional<std::string> topic;
        if (w.rng() % 8 == 0) topic = topics[w.rng() % topics.size()];
        char at[32];
        // The time follows from i alone: 3700 gives 2025-05-05T04:40:01Z. Days stop at 28 to be
        // valid in each month.
        std::snprintf(at, sizeof at, "2025-%02zu-%02zuT%02zu:%02zu:%02zuZ", 1 + i % 12, 1 + i % 28, i % 24, i % 60,
                      (i / 60) % 60);
        auto st = db.execute(
            "INSERT INTO memories (id, name, description, body, type, scope, topic, project_id, status, author,\n"
            "origin_session, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'project', ?5, ?6, ?7, ?8, 'claude', ?9, "
            "?10, ?10)",
            std::string(id), name, description, body, global ? "global" : (topic ? "topic" : "project"), topic,
            project, statuses[i % 5], chat, std::string(at));
        if (!st.ok()) {
            std::fprintf(stderr, "insert: %s\n", st.error().full_form().c_str());
            return -1;
        }
    }
    for (int s = 0; s < 600; ++s)
        if (!db.execute("INSERT INTO sessions (id, project_id, started_at, title) VALUES (?1, ?2, ?3, ?4)",
                        "chat-" + std::to_string(s), projects[static_cast<size_t>(s) % projects.size()],
                        now_timestamp(), "Chat about " + w.sentence(2))
                 .ok())
            return -1;
    if (!db.exec("COMMIT").ok()) return -1;
    return static_cast<int64_t>(ideas);
}

// Wall and CPU times are sorted separately, so the two medians may come from different runs.
struct Timing {
    double min_ms, median_ms, max_ms;  // wall clock
    double cpu_ms;                     // median CPU time of the process, all its threads
};

// Adds up the time of all threads, so work spread over several cores can show more CPU time than
// wall time.
double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The machine may be shared: the CPU time leaves out the time other processes
// held the cores. The ranking cuts text on a few threads, so the limit is the
// user's wait, the wall clock; the CPU time shows the work of all threads.
Timing measure(size_t runs, const std::function<void()>& body) {
    // The body runs once more than runs says, because of the untimed first call. runs must be at
    // least 1, or there is no value to return.
    std::vector<double> ms, cpu;
    body();  // warm the page cache and the allocator
    for (size_t r = 0; r < runs; ++r) {
        // The CPU clock is read outside the two wall clock readings, so its own cost stays out of
        // the wall time.
        double c0 = process_cpu_ms();
        auto t0 = std::chrono::steady_clock::now();
        body();
        auto t1 = std::chrono::steady_clock::now();
        cpu.push_back(process_cpu_ms() - c0);
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    // The middle index is the exact median for an odd count, 7 of 15; for an even count it is the
    // upper of the two middle values.
    return {ms.front(), ms[ms.size() / 2], ms.back(), cpu[cpu.size() / 2]};
}

void report(const char* what, Timing t, double limit_ms, const std::string& note) {
    std::printf("%-31s wall min %6.2f  median %6.2f  max %6.2f ms  cpu median %6.2f ms", what, t.min_ms, t.median_ms,
                t.max_ms, t.cpu_ms);
    // A limit of 0 means that none is set. The verdict compares the median and is only printed;
    // the exit status stays 0 when a limit is passed.
    if (limit_ms > 0)
        std::printf("  limit %3.0f ms %-4s", limit_ms, t.median_ms <= limit_ms ? "ok" : "OVER");
    else
        std::printf("%18s", "");
    std::printf("  %s\n", note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    size_t ideas_count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    size_t runs = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 15;

    // The process id keeps benchmarks running side by side out of each other's store.
    fs::path dir = fs::temp_directory_path() / ("noverra-insight-bench-" + std::to_string(getpid()));
    fs::remove_all(dir);
    auto opened = open_database(dir);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().full_form().c_str());
        return 1;
    }
    {
        // Moved into this block so that the database closes at its end, before the store is opened
        // a second time.
        Database fill = std::move(opened).value();
        if (insert_store(fill, ideas_count) < 0) return 1;
    }
    // Opened again, as the app finds its store: written back from the log.
    auto reopened = open_database(dir);
    if (!reopened) return 1;
    Database db = std::move(reopened).value();

    // The list the ideas command hands over: the store's listing of 5,000.
    MemoryFilter filter;
    // Asking for more ideas on the command line enlarges the store but not this list.
    filter.limit = 5000;
    auto read = query_memories(db, filter);
    if (!read) return 1;
    // Refers into read, which therefore has to live as long as the measurements below.
    const std::vector<Memory>& ideas = *read;
    size_t bytes = 0;
    for (const auto& m : ideas) bytes += m.name.size() + m.description.size() + m.body.size();
    std::printf("store: %zu active ideas, %.1f MB of text, %zu runs each\n", ideas.size(),
                static_cast<double>(bytes) / 1e6, runs);
    // Figures from a shared machine mean little without its load.
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        // /proc is a Linux matter; where the file is missing, the load line is left out.
        char line[128] = {};
        if (std::fgets(line, sizeof line, f)) std::printf("load average: %s", line);
        std::fclose(f);
    }

    // A long-running app calls these again and again: one pass over all of them
    // first, so that the allocator has settled (glibc raises its threshold for
    // fresh pages once large blocks come back) as it has in the app.
    (void)consolidation_suggestions(db);
    (void)build_themes(db, ideas);
    (void)related_ideas_of(ideas, 0);
    (void)build_overview(db);

    // The measured functions write their result sizes here, so the report shows those of the last
    // run.
    size_t suggestion_count = 0, suggested_ideas = 0;
    auto t_sugg = measure(runs, [&] {
        auto s = consolidation_suggestions(db);
        suggestion_count = s ? s->size() : 0;
        // Reset in each run, or the total would grow with the number of runs.
        suggested_ideas = 0;
        if (s)
            for (const auto& x : *s) suggested_ideas += x.memories.size();
    });
    size_t group_count = 0;
    // Works on the list already in memory, which shows how much of the figure above is grouping
    // and not reading the store.
    auto t_groups = measure(runs, [&] { group_count = consolidation_groups(ideas).size(); });
    size_t theme_count = 0, theme_members = 0;
    auto t_themes = measure(runs, [&] {
        auto t = build_themes(db, ideas);
        theme_count = t ? t->size() : 0;
        theme_members = 0;
        if (t)
            for (const auto& x : *t) theme_members += x.ids.size();
    });
    size_t related = 0;
    size_t k = 0;
    auto t_related = measure(runs, [&] {
        related = related_ideas_of(ideas, k).size();
        // Steps to another idea each run, so one cheap or costly idea does not set the figure.
        // With 5,000 ideas it asks for 0, 997, 1994, up to 4985, and then wraps to 982.
        k = (k + 997) % ideas.size();
    });
    // Stands in for search hits: the ideas at positions 10 to 49, or fewer in a short list, which
    // must hold at least ten.
    std::vector<Memory> matches(ideas.begin() + 10, ideas.begin() + std::min<size_t>(50, ideas.size()));
    size_t ranked = 0;
    auto t_search = measure(runs, [&] { ranked = rank_search(ideas, matches).size(); });
    // Collected before the measurement, so the filtering does not count towards the title lookup.
    std::vector<Memory> inbox;
    for (const auto& m : ideas)
        if (m.status == "new") inbox.push_back(m);
    size_t titles = 0;
    auto t_titles = measure(runs, [&] {
        auto t = origin_chat_titles(db, inbox);
        titles = t ? t->size() : 0;
    });
    auto t_overview = measure(runs, [&] { (void)build_overview(db); });

    report("consolidation_suggestions (db)", t_sugg, 30,
           std::to_string(suggestion_count) + " suggestions, " + std::to_string(suggested_ideas) + " ideas");
    report("  of which grouping", t_groups, 0, std::to_string(group_count) + " groups");
    report("build_themes", t_themes, 100,
           std::to_string(theme_count) + " themes, " + std::to_string(theme_members) + " memberships");
    report("related_ideas_of (one idea)", t_related, 10, std::to_string(related) + " related (last run)");
    report("rank_search (40 matches)", t_search, 0, std::to_string(ranked) + " related");
    report("origin_chat_titles (inbox)", t_titles, 0,
           std::to_string(inbox.size()) + " ideas, " + std::to_string(titles) + " chats");
    report("build_overview", t_overview, 0, "");

    if (std::getenv("NOVERRA_BENCH_KEEP"))
        std::printf("store kept in %s\n", dir.c_str());
    else
        fs::remove_all(dir);
    // The database is still open at this point and closes as main returns, after its files are
    // gone; POSIX lets open files be removed.
    return 0;
}
