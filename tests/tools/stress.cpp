// Many noverra processes on one data folder at once, the way Claude Code and
// the user run them: session-start and stop hooks, MCP servers saving and
// searching, imports and project listings. Afterwards every save the servers
// acknowledged must be in the store, in the project of the folder it was saved
// from, and the database must pass its integrity check; any error shown to
// Claude Code counts as a failure.
//
// With --scratch the processes see DIR as the system's temporary folder, so the
// projects lie at a scratch location: their folders are never imported, and
// every import prunes those that have neither ideas nor chats yet, while the
// hooks and servers are making them and writing into them.
//
//   noverra_stress --bin build/bin/noverra --root DIR [--procs 32] [--seconds 30] [--scratch]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "noverra/db.hpp"
#include "noverra/import.hpp"
#include "support/process.hpp"
#include "tools/tool_support.hpp"

namespace fs = std::filesystem;
using noverra::test::RunOptions;
using noverra::test::RunResult;

namespace {

// Complete before main starts the first worker and only read from then on, which is why the
// threads share it without a lock.
struct Setup {
    fs::path bin, root, home, data, claude;
    std::vector<fs::path> projects;
    std::map<std::string, std::string> env;
};

// Builds a fixed id from two numbers: project 1, n 3 gives 5e550001-0000-4000-8000-000000000003.
// The hook workers pass 100 + w as the project, which keeps their sessions apart from the chats
// written for the five projects.
std::string session_id(int project, int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", 0x5e550000 + project, n);
    return buf;
}

// A Claude Code folder with a few chats and memory files per project.
void make_claude_folder(const Setup& s) {
    for (size_t p = 0; p < s.projects.size(); ++p) {
        fs::path dir = s.claude / "projects" / noverra::encode_project_dir(s.projects[p].string());
        for (int n = 0; n < 4; ++n) {
            std::string id = session_id(static_cast<int>(p), n);
            std::string lines;
            // t is also the minute, padded to two digits, so the user messages run from 10:00 to
            // 10:29. Each is followed by an assistant line, which makes 60 lines per chat.
            for (int t = 0; t < 30; ++t) {
                lines += R"({"type":"user","sessionId":")" + id + R"(","cwd":")" + s.projects[p].string() +
                         R"(","timestamp":"2026-12-01T10:)" + (t < 10 ? "0" : "") + std::to_string(t) +
                         R"(:00.000Z","message":{"role":"user","content":"Please fix the build of module )" +
                         std::to_string(t) + R"("}})" "\n";
                lines += R"({"type":"assistant","sessionId":")" + id +
                         R"(","message":{"role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"Done."}],"usage":{"input_tokens":10,"output_tokens":20}}})" "\n";
            }
            noverra::test::write_text(dir / (id + ".jsonl"), lines);
        }
        for (int m = 0; m < 3; ++m)
            noverra::test::write_text(dir / "memory" / ("note_" + std::to_string(m) + ".md"),
                  "---\nname: Note " + std::to_string(m) + " of project " + std::to_string(p) +
                      "\ndescription: What the user said about testing\ntype: feedback\n---\n\nRun the tests "
                      "with ctest before every commit.\n");
    }
}

// Shared by all workers. The two counters are atomic; `mu` guards the maps and the samples. main
// reads them without the lock, but only after it has joined the threads.
struct Tally {
    std::atomic<long> runs{0}, errors{0};
    std::mutex mu;
    std::map<std::string, std::string> acknowledged;  // idea id -> the project folder it was saved from
    std::vector<std::string> error_samples;
    std::map<std::string, std::vector<double>> ms;  // wall time of each run, by kind

    void took(const std::string& kind, double millis) {
        std::lock_guard<std::mutex> lock(mu);
        ms[kind].push_back(millis);
    }

    // Counts every error but keeps only the first ten texts. It takes `mu`, which is not
    // recursive, so a caller must not hold that lock.
    void error(const std::string& what) {
        ++errors;
        std::lock_guard<std::mutex> lock(mu);
        if (error_samples.size() < 10) error_samples.push_back(what);
    }
};

// Runs the program once to its end and files the wall time under `kind`, which is also the row
// label in the final table. The time includes starting the process.
RunResult run(Tally& t, const std::string& kind, const Setup& s, std::vector<std::string> args,
              const std::string& input, const fs::path& cwd) {
    auto start = std::chrono::steady_clock::now();
    RunOptions o;
    o.argv.push_back(s.bin.string());
    for (auto& a : args) o.argv.push_back(a);
    o.env = s.env;
    o.input = input;
    o.cwd = cwd;
    RunResult r = noverra::test::run_process(o);
    t.took(kind, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return r;
}

// Text on standard error counts as an error even when the status is 0.
void check_plain(Tally& t, const std::string& what, const RunResult& r) {
    ++t.runs;
    if (r.status != 0 || !r.err.empty()) t.error(what + ": status " + std::to_string(r.status) + ": " + r.err);
}

// Starts one hook after another without a pause. The deadline is checked only between runs, so the
// last run may end after it.
void hook_worker(const Setup& s, Tally& t, int w, const std::string& event, std::chrono::steady_clock::time_point end) {
    int n = 0;
    while (std::chrono::steady_clock::now() < end) {
        // Projects and sessions rotate at different lengths. With five projects, worker 5 starts
        // at project 0 with session 0; at n = 8 it is at project 3 and session 0 comes round
        // again. One session id is thus reported from several folders.
        const fs::path& project = s.projects[(w + n) % s.projects.size()];
        std::string id = session_id(100 + w, n++ % 8);
        std::string input = R"({"session_id":")" + id + R"(","cwd":")" + project.string() +
                            R"(","source":"startup","hook_event_name":"x","transcript_path":"/nonexistent.jsonl"})";
        check_plain(t, "hook " + event, run(t, "hook " + event, s, {"hook", event}, input, project));
    }
}

// Each round starts a server in one project folder, hands it the whole conversation at once, then
// checks the replies and records the ids of the saved ideas together with that folder.
void mcp_worker(const Setup& s, Tally& t, int w, std::chrono::steady_clock::time_point end) {
    // Built once for all threads, since the initialisation of a local static is thread-safe, and
    // only read afterwards.
    static const std::regex saved(R"(Saved (m[0-9a-f]{8}) as)");
    int n = 0;
    while (std::chrono::steady_clock::now() < end) {
        const fs::path& project = s.projects[(w + n) % s.projects.size()];
        // The second message is a notification. It has no id and gets no reply, which matters for
        // the count of replies below.
        std::string input =
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"stress","version":"1"}}})" "\n"
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
        for (int i = 1; i <= 10; ++i) {
            // Worker, round and index together make each name unique within the whole test.
            std::string name = "Stress idea " + std::to_string(w) + "-" + std::to_string(n) + "-" + std::to_string(i);
            // Saves take the even ids 2 to 20 and searches the odd ids 3 to 21, so none collides
            // with the handshake's 0.
            input += R"({"jsonrpc":"2.0","id":)" + std::to_string(2 * i) +
                     R"(,"method":"tools/call","params":{"name":"mnem_save","arguments":{"name":")" + name +
                     R"(","description":"A preference the user stated in worker )" + std::to_string(w) +
                     R"(","body":"Prefer small commits with tests; worker )" + std::to_string(w) +
                     R"( round )" + std::to_string(n) + R"(.","type":"feedback","scope":"project"}}})" "\n";
            input += R"({"jsonrpc":"2.0","id":)" + std::to_string(2 * i + 1) +
                     R"(,"method":"tools/call","params":{"name":"mnem_search","arguments":{"query":"small commits"}}})" "\n";
        }
        // Raised only now because the project, the names and the bodies above all belong to the
        // same round number.
        ++n;
        RunResult r = run(t, "mcp (10 saves, 10 searches)", s, {"mcp"}, input, project);
        ++t.runs;
        if (r.status != 0 || !r.err.empty()) t.error("mcp: status " + std::to_string(r.status) + ": " + r.err);
        size_t lines = 0;
        // Counts line ends. The step past each hit keeps find from returning the same one again.
        for (size_t pos = 0; (pos = r.out.find('\n', pos)) != std::string::npos; ++pos) ++lines;
        // One reply to the handshake plus ten saves and ten searches makes 21.
        if (lines != 21) t.error("mcp: " + std::to_string(lines) + " replies instead of 21");
        // npos is the largest size_t, so min picks the earlier of the two marks, or npos when
        // neither occurs.
        size_t failed = std::min(r.out.find("\"isError\":true"), r.out.find("\"error\":{"));
        if (failed != std::string::npos) {
            // Cuts out the whole reply line around the mark. Without a line end before it the line
            // starts at 0; without one after it the length becomes huge and substr stops at the
            // end of the text.
            size_t line = r.out.rfind('\n', failed);
            line = line == std::string::npos ? 0 : line + 1;
            t.error("mcp: error reply: " + r.out.substr(line, r.out.find('\n', failed) - line));
        }
        // Locked only here, because t.error() above takes the same mutex and would deadlock.
        std::lock_guard<std::mutex> lock(t.mu);
        for (std::sregex_iterator it(r.out.begin(), r.out.end(), saved), e; it != e; ++it)
            t.acknowledged.emplace((*it)[1], project.string());
    }
}

// Repeats one command from the root folder, outside the projects; the command's name also serves
// as the label for its times.
void plain_worker(const Setup& s, Tally& t, const std::string& cmd, std::chrono::steady_clock::time_point end) {
    while (std::chrono::steady_clock::now() < end) {
        RunResult r = run(t, cmd, s, {cmd}, "", s.root);
        check_plain(t, cmd, r);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Setup s;
    int procs = 32, seconds = 30;
    bool scratch = false;
    // --scratch takes no value, so the loop moves by one and steps onto the value of any other
    // flag itself. A last flag without a value ends the reading.
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        if (k == "--scratch") {
            scratch = true;
            continue;
        }
        if (i + 1 == argc) break;
        ++i;
        if (k == "--bin") s.bin = fs::absolute(argv[i]);
        else if (k == "--root") s.root = fs::absolute(argv[i]);
        else if (k == "--procs") procs = std::stoi(argv[i]);
        else if (k == "--seconds") seconds = std::stoi(argv[i]);
    }
    if (s.bin.empty() || s.root.empty()) {
        std::fprintf(stderr, "usage: noverra_stress --bin NOVERRA --root DIR [--procs N] [--seconds S] [--scratch]\n");
        return 2;
    }
    // Empties the root folder completely, so --root must not hold anything worth keeping.
    fs::remove_all(s.root);
    // The servers name their folder as the system gives it, links resolved.
    fs::create_directories(s.root);
    // canonical needs an existing folder, hence the creation before it. All paths below derive
    // from the resolved root; otherwise a link in --root could make the text comparison of project
    // folders at the end fail.
    s.root = fs::canonical(s.root);
    s.home = s.root / "home";
    s.data = s.root / "data";
    s.claude = s.home / ".claude";
    for (int p = 0; p < 5; ++p) {
        s.projects.push_back(s.root / "work" / ("service-" + std::to_string(p)));
        fs::create_directories(s.projects.back() / ".git");
    }
    make_claude_folder(s);
    s.env = noverra::test::driver_env(s.home);
    s.env["NOVERRA_HOME"] = s.data.string();
    if (scratch) s.env["TMPDIR"] = s.root.string();

    Tally t;
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    // Deals the five kinds out in turn: 32 processes give seven workers to each hook and six to
    // the other kinds. With fewer than three there is no MCP worker, nothing is acknowledged and
    // the test cannot pass.
    for (int w = 0; w < procs; ++w) {
        switch (w % 5) {
            // `w` is captured by value because the loop changes it; the rest is captured by
            // reference and outlives the threads, which are joined below.
            case 0: workers.emplace_back([&, w] { hook_worker(s, t, w, "session-start", end); }); break;
            case 1: workers.emplace_back([&, w] { hook_worker(s, t, w, "stop", end); }); break;
            case 2: workers.emplace_back([&, w] { mcp_worker(s, t, w, end); }); break;
            case 3: workers.emplace_back([&] { plain_worker(s, t, "import", end); }); break;
            default: workers.emplace_back([&] { plain_worker(s, t, "projects", end); }); break;
        }
    }
    for (auto& th : workers) th.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    long missing = 0, elsewhere = 0;
    long pruned = 0;
    // Stays in place until the check has run, and any value other than "ok" fails the test.
    std::string integrity = "(not checked)";
    {
        auto db = noverra::open_database(s.data);
        if (!db) {
            std::fprintf(stderr, "cannot open the store afterwards: %s\n", db.error().full_form().c_str());
            return 1;
        }
        // An idea that is missing is not also counted as being elsewhere, so the two numbers never
        // overlap.
        for (const auto& [id, folder] : t.acknowledged) {
            auto n = db->query_int("SELECT COUNT(*) FROM memories WHERE id = ?1", id);
            if (!n || n->value_or(0) != 1) {
                ++missing;
                continue;
            }
            // The inner join gives no row for an idea without a project. An empty optional differs
            // from any folder, so that case counts as elsewhere too.
            auto root = db->query_text(
                "SELECT p.root FROM memories m JOIN projects p ON p.id = m.project_id WHERE m.id = ?1", id);
            if (!root || *root != folder) ++elsewhere;
        }
        // Only reported; the number of pruned projects has no part in the verdict.
        auto n = db->query_int("SELECT COUNT(*) FROM events WHERE kind = 'project_pruned'");
        if (n && *n) pruned = **n;
        auto ic = db->query_text("PRAGMA integrity_check");
        integrity = ic && *ic ? **ic : "(failed)";
    }
    std::printf("processes at once: %d, seconds: %.1f\n", procs, elapsed);
    std::printf("runs: %ld, errors shown to Claude Code: %ld\n", t.runs.load(), t.errors.load());
    std::printf("acknowledged saves: %zu, missing afterwards: %ld, not in their project: %ld\n", t.acknowledged.size(),
                missing, elsewhere);
    std::printf("empty scratch projects pruned meanwhile: %ld\n", pruned);
    std::printf("integrity_check: %s\n", integrity.c_str());
    for (auto& [kind, times] : t.ms) {
        // Sorting puts the median in the middle and the maximum at the back. For an even number of
        // runs this is the upper middle: the third of four. An entry is created together with its
        // first time, so no list is empty.
        std::sort(times.begin(), times.end());
        std::printf("  %-28s runs %5zu   median %7.1f ms   max %7.1f ms\n", kind.c_str(), times.size(),
                    times[times.size() / 2], times.back());
    }
    for (const auto& e : t.error_samples) std::printf("  error: %s\n", e.c_str());
    // A test without a single acknowledged save has shown nothing about lost saves, so it fails. A
    // failure also keeps the root folder.
    bool ok = t.errors == 0 && missing == 0 && elsewhere == 0 && integrity == "ok" && !t.acknowledged.empty();
    if (ok) fs::remove_all(s.root);
    std::printf("%s\n", ok ? "stress passed" : "stress FAILED");
    return ok ? 0 : 1;
}
