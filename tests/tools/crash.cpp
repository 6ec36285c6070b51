// Kills noverra with SIGKILL at random moments of a first migration, an import
// and a run of saves. After every kill the data folder must open again, pass
// its integrity check, keep every save that was acknowledged, and the next
// import must reach the same state as an import that was never interrupted.
//
//   noverra_crash --bin build/bin/noverra --root DIR [--trials 50] [--seed N]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "noverra/db.hpp"
#include "noverra/import.hpp"
#include "support/process.hpp"
#include "tools/tool_support.hpp"

namespace fs = std::filesystem;
using noverra::test::RunOptions;
using noverra::test::RunResult;

namespace {

// Filled in by main before the first run and only read after that. run() copies `base` and adds
// NOVERRA_HOME to the copy, so one trial's data folder never leaks into the next.
struct Env {
    fs::path bin, root, home, claude;
    std::vector<fs::path> projects;
    std::map<std::string, std::string> base;
};

// A Claude Code folder big enough that an import takes a while.
void make_claude_folder(const Env& e) {
    // Counts on across the projects so that session ids stay unique: project 1, chat 0 has chat =
    // 40 and becomes c7a50001-0000-4000-8000-000000000028.
    int chat = 0;
    for (size_t p = 0; p < e.projects.size(); ++p) {
        fs::path dir = e.claude / "projects" / noverra::encode_project_dir(e.projects[p].string());
        for (int n = 0; n < 40; ++n, ++chat) {
            char id[64];
            std::snprintf(id, sizeof id, "c7a5%04x-0000-4000-8000-%012x", static_cast<unsigned>(p), chat);
            std::string lines;
            // The day is 1 + t % 9, which stays a single digit after the literal 0: t = 8 gives
            // 2026-11-09 and t = 9 starts again at 2026-11-01. Times within a chat therefore do
            // not only rise.
            for (int t = 0; t < 40; ++t)
                lines += std::string(R"({"type":"user","sessionId":")") + id + R"(","cwd":")" + e.projects[p].string() +
                         R"(","timestamp":"2026-11-0)" + std::to_string(1 + t % 9) +
                         R"(T08:00:00Z","message":{"role":"user","content":"Step )" + std::to_string(t) +
                         R"( of chat )" + std::to_string(n) + R"("}})" "\n";
            noverra::test::write_text(dir / (std::string(id) + ".jsonl"), lines);
        }
        // File names repeat between projects, but the name in the front matter carries both
        // numbers, so the rules of two projects can be told apart.
        for (int m = 0; m < 15; ++m)
            noverra::test::write_text(dir / "memory" / ("topic_" + std::to_string(m) + ".md"),
                  "---\nname: Rule " + std::to_string(m) + " of " + std::to_string(p) +
                      "\ndescription: A rule the user gave\ntype: project\n---\n\nKeep rule " + std::to_string(m) + ".\n");
    }
}

// Runs the program once on the data folder `data` and returns its status and output. main passes 0
// for `kill_after_ms` where a run must reach its own end. `projects` must not be empty, because
// the first one is the working folder.
RunResult run(const Env& e, const fs::path& data, std::vector<std::string> args, const std::string& input,
              int kill_after_ms) {
    RunOptions o;
    o.argv.push_back(e.bin.string());
    for (auto& a : args) o.argv.push_back(a);
    o.env = e.base;
    o.env["NOVERRA_HOME"] = data.string();
    o.input = input;
    o.cwd = e.projects.front();
    o.kill_after_ms = kill_after_ms;
    // SIGKILL cannot be caught, so the program gets no chance to flush, roll back or clean up.
    o.kill_signal = SIGKILL;
    return noverra::test::run_process(o);
}

// What an import leaves, without what differs between runs (ids drawn at random, times of the run).
std::string import_state(const fs::path& data, std::string* problem) {
    // Opens the store inside this process and returns its contents as text that can be compared
    // with ==. On failure it returns an empty string and sets `*problem`; callers must look at
    // `*problem`, which is left untouched on success.
    auto db = noverra::open_database(data);
    if (!db) {
        *problem = "open: " + db.error().full_form();
        return {};
    }
    // SQLite answers with the single text "ok" when it finds nothing wrong. A failed query, a
    // missing row and any other text all count as a problem.
    auto ic = db->query_text("PRAGMA integrity_check");
    if (!ic || !*ic || **ic != "ok") {
        *problem = "integrity_check: " + (ic && *ic ? **ic : std::string("(failed)"));
        return {};
    }
    std::string out;
    // Each query joins its columns into one text. In SQL, joining with NULL makes the whole row
    // NULL, hence the COALESCE around columns that may be empty. Projects are named by root
    // instead of by id, and ORDER BY keeps the order in which rows were inserted out of the
    // comparison.
    const char* queries[] = {
        "SELECT root || '|' || name FROM projects ORDER BY root",
        "SELECT s.id || '|' || COALESCE(p.root, '') || '|' || s.started_at || '|' || COALESCE(s.last_active_at, '') || '|' "
        "|| COALESCE(s.title, '') || '|' || COALESCE(s.first_prompt, '') || '|' || COALESCE(s.cwd, '') || '|' || "
        "COALESCE(s.transcript_path, '') FROM sessions s LEFT JOIN projects p ON p.id = s.project_id ORDER BY s.id",
        "SELECT COALESCE(m.source_path, '') || '|' || m.name || '|' || m.description || '|' || m.body || '|' || m.type || "
        "'|' || m.status || '|' || m.scope || '|' || COALESCE(p.root, '') FROM memories m LEFT JOIN projects p ON p.id = "
        "m.project_id ORDER BY m.source_path, m.name",
        "SELECT dir || '|' || COALESCE(cwd, '') FROM native_dirs ORDER BY dir",
    };
    for (const char* q : queries) {
        auto st = db->prepare(q);
        if (!st) {
            *problem = st.error().full_form();
            return {};
        }
        while (true) {
            auto row = st->step();
            if (!row || !*row) break;
            out += st->get_text(0).ok() ? *st->get_text(0) : "?";
            out += '\n';
        }
        // Closes the block of each query, so an empty result still leaves a mark and rows of
        // neighbouring queries cannot run together.
        out += "--\n";
    }
    return out;
}

// The result of one kind of trial. `failures` counts them all, while `samples` keeps only the
// first ten messages for the report.
struct Stats {
    int trials = 0, failures = 0;
    std::vector<std::string> samples;
    void fail(const std::string& what) {
        ++failures;
        if (samples.size() < 10) samples.push_back(what);
    }
};

}  // namespace

int main(int argc, char** argv) {
    Env e;
    int trials = 50;
    unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Reads flags in pairs. A last flag without a value is ignored, and so is a pair with an
    // unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--bin") e.bin = fs::absolute(argv[i + 1]);
        else if (k == "--root") e.root = fs::absolute(argv[i + 1]);
        else if (k == "--trials") trials = std::stoi(argv[i + 1]);
        else if (k == "--seed") seed = static_cast<unsigned>(std::stoul(argv[i + 1]));
    }
    if (e.bin.empty() || e.root.empty()) {
        std::fprintf(stderr, "usage: noverra_crash --bin NOVERRA --root DIR [--trials N] [--seed N]\n");
        return 2;
    }
    // Printed so that the same kill delays can be drawn again with --seed; where a delay lands in
    // the program's work still depends on the machine.
    std::printf("seed: %u\n", seed);
    std::mt19937 rng(seed);
    // Deletes the whole root folder, so --root must name one that holds nothing worth keeping.
    fs::remove_all(e.root);
    e.home = e.root / "home";
    e.claude = e.home / ".claude";
    for (int p = 0; p < 4; ++p) {
        e.projects.push_back(e.root / "work" / ("app-" + std::to_string(p)));
        fs::create_directories(e.projects.back() / ".git");
    }
    make_claude_folder(e);
    e.base = noverra::test::driver_env(e.home);

    // The uninterrupted import, and how long it takes.
    fs::path ref = e.root / "reference";
    auto t0 = std::chrono::steady_clock::now();
    // This run gives both the state that later imports are compared with and the duration that
    // limits their kill delay.
    RunResult r = run(e, ref, {"import"}, "", 0);
    int import_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    std::string problem;
    std::string want = import_state(ref, &problem);
    // Without a good reference no later comparison means anything, so no trial is started.
    if (r.status != 0 || !problem.empty()) {
        std::fprintf(stderr, "reference import failed: %s %s\n", r.err.c_str(), problem.c_str());
        return 1;
    }
    std::printf("uninterrupted import: %d ms\n", import_ms);

    Stats migration, import, save;
    long acknowledged = 0;
    for (int t = 0; t < trials; ++t) {
        // A first migration, killed somewhere in its first milliseconds.
        {
            fs::path data = e.root / ("migrate-" + std::to_string(t));
            // Kills after 1 to 25 ms. The result is ignored because the program may also have
            // finished before the signal; what counts is the next run on the same folder.
            run(e, data, {"projects"}, "", 1 + static_cast<int>(rng() % 25));
            ++migration.trials;
            RunResult again = run(e, data, {"projects"}, "", 0);
            std::string p;
            // Only the problem matters here; the returned state is dropped because nothing was
            // imported.
            import_state(data, &p);
            if (again.status != 0 || !p.empty()) migration.fail("after a killed migration: " + again.err + p);
            fs::remove_all(data);
        }
        // An import, killed at a random moment, then run again to its end.
        {
            fs::path data = e.root / ("import-" + std::to_string(t));
            // The delay lies between 1 ms and the reference time: 800 ms gives 1 to 800. The lower
            // bound of 2 keeps the modulus above zero when the reference took less than a
            // millisecond.
            run(e, data, {"import"}, "", 1 + static_cast<int>(rng() % std::max(2, import_ms)));
            ++import.trials;
            RunResult again = run(e, data, {"import"}, "", 0);
            std::string p;
            std::string got = import_state(data, &p);
            // Only a trial that reached the reference state removes its folder; after either
            // failure it stays for inspection.
            if (again.status != 0 || !p.empty())
                import.fail("import after a kill: " + again.err + p);
            else if (got != want)
                import.fail("import after a kill reached another state (data folder kept: " + data.string() + ")");
            else
                fs::remove_all(data);
        }
        // Saves through the MCP server, killed while it works.
        {
            fs::path data = e.root / ("save-" + std::to_string(t));
            // The whole conversation is prepared in advance, one JSON message per line: the
            // handshake with id 0, then 200 saves with ids 1 to 200.
            std::string input =
                R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"crash","version":"1"}}})" "\n";
            for (int i = 1; i <= 200; ++i)
                input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                         R"(,"method":"tools/call","params":{"name":"mnem_save","arguments":{"name":"Crash idea )" +
                         std::to_string(i) + R"(","description":"d","body":"Body of idea )" + std::to_string(i) +
                         R"(.","type":"feedback","scope":"project"}}})" "\n";
            // Kills after 5 to 154 ms, so the signal may fall before the first save, between saves
            // or after the last.
            RunResult killed = run(e, data, {"mcp"}, input, 5 + static_cast<int>(rng() % 150));
            ++save.trials;
            // Requires the word after the id too, so a reply that was cut off inside the id is not
            // taken as an acknowledgement.
            static const std::regex saved(R"(Saved (m[0-9a-f]{8}) as)");
            std::set<std::string> ids;
            for (std::sregex_iterator it(killed.out.begin(), killed.out.end(), saved), end; it != end; ++it)
                ids.insert((*it)[1]);
            acknowledged += static_cast<long>(ids.size());
            std::string p;
            // Checks opening and integrity first; the ids are then looked up through a second
            // connection.
            import_state(data, &p);
            auto db = noverra::open_database(data);
            long missing = 0;
            for (const auto& id : ids) {
                // If the store does not open, this yields an error for every id, so all
                // acknowledged saves count as missing.
                auto n = db ? db->query_int("SELECT COUNT(*) FROM memories WHERE id = ?1", id)
                            : noverra::Result<std::optional<int64_t>>(noverra::Error("no db"));
                if (!n || n->value_or(0) != 1) ++missing;
            }
            // Only acknowledged ids are looked up. A save that reached the store but whose reply
            // was lost is no failure.
            if (!p.empty() || missing) save.fail("after a killed save run: " + p + " missing " + std::to_string(missing));
            fs::remove_all(data);
        }
    }
    auto report = [](const char* what, const Stats& s) {
        std::printf("%-10s trials: %d, failures: %d\n", what, s.trials, s.failures);
        for (const auto& m : s.samples) std::printf("  %s\n", m.c_str());
    };
    report("migration", migration);
    report("import", import);
    report("save", save);
    std::printf("acknowledged saves before the kills: %ld, all present: %s\n", acknowledged,
                save.failures ? "no" : "yes");
    bool ok = migration.failures + import.failures + save.failures == 0;
    // Any failure keeps the root folder, including the reference store, and makes the exit status
    // 1.
    if (ok) fs::remove_all(e.root);
    std::printf("%s\n", ok ? "crash trials passed" : "crash trials FAILED");
    return ok ? 0 : 1;
}
