// Token usage scan against the yardstick Claude Code users already run (ccusage):
// both read the same generated projects folder in the same run; the benchmark
// prints both times and peak memories, compares the per-day totals, and checks
// the targets (first scan 3x faster with a quarter of the memory, a rescan with
// nothing changed within 20 ms, memory flat in the size of one transcript).
//
//   usage_bench [--transcripts N] [--lines N] [--big-lines N] [--tz ZONE] [--ccusage PATH]
//
// Data lives under the build folder (bench-data/), never under /tmp.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "noverra/db.hpp"
#include "noverra/usage.hpp"

namespace fs = std::filesystem;
using namespace noverra;

namespace {

// ---------------------------------------------------------------------------
// Generated transcripts

struct Rng {
    // Xorshift state. It must start non-zero, because zero shifts and xors to zero for good; the
    // data sets here use seeds 42 and 7.
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Gives 0 to n - 1; n must not be 0, as it is the divisor.
    uint64_t below(uint64_t n) { return next() % n; }
    // Both ends are included: between(10, 200) is 10 + below(191), so 10 to 200.
    uint64_t between(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
};

// Takes one draw from the generator for each digit, so a change in length shifts everything
// generated after it.
std::string hex(Rng& r, int n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) out += digits[r.below(16)];
    return out;
}

// Lays the digits out 8-4-4-4-12, with the version digit fixed at 4 and the variant digit at a, as
// in a random UUID.
std::string uuid(Rng& r) {
    return hex(r, 8) + "-" + hex(r, 4) + "-4" + hex(r, 3) + "-a" + hex(r, 3) + "-" + hex(r, 12);
}

const char* const WORDS[] = {"the",    "build", "fails", "when",   "cache",  "is",     "cold",  "and",
                             "tests",  "run",   "twice", "so",     "we",     "split",  "steps", "into",
                             "module", "files", "with",  "clear",  "errors", "for",    "users", "then",
                             "check",  "each",  "path",  "before", "write",  "return", "value", "again"};

// Adds whole words until the size is reached, so the result can run past `bytes` by part of a
// word; 0 gives an empty string. The line break is written as a backslash and an n, the JSON
// escape: a real newline would cut the transcript line in two. The words hold no character that
// needs escaping, so callers paste the result straight between quotes.
std::string text(Rng& r, size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
        if (!out.empty()) out += r.below(12) == 0 ? "\\n" : " ";
        out += WORDS[r.below(std::size(WORDS))];
    }
    return out;
}

const char* const MODELS[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-haiku-4-5-20251001"};

// Formats in UTC whatever TZ says, with the milliseconds taken from the remainder: 1740787200123
// gives 2025-03-01T00:00:00.123Z. Times before 1970 are outside its range, since the remainder
// would be negative.
std::string iso(int64_t unix_ms) {
    time_t t = static_cast<time_t>(unix_ms / 1000);
    tm utc{};
    gmtime_r(&t, &utc);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(unix_ms % 1000));
    return buf;
}

// Writes one transcript of `lines` lines in the shape Claude Code writes them: prompts,
// answers split over a text line and a tool-use line (same message id and usage),
// large tool results, snapshots and system lines. Message ids are unique.
void write_transcript(const fs::path& path, Rng& r, const std::string& cwd, const std::string& session,
                      bool sidechain, int64_t start_ms, uint64_t lines, uint64_t result_scale) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The fields shared by all lines built through `head`. `cwd` and `session` go in without
    // escaping, so they must hold no quotes, backslashes or control characters.
    std::string common_tail = R"(,"userType":"external","cwd":")" + cwd + R"(","sessionId":")" + session +
                              R"(","version":"2.0.14","gitBranch":"main")";
    std::string side = sidechain ? "true" : "false";
    int64_t now = start_ms;
    std::string parent = "null";
    uint64_t written = 0;
    // Everything written goes through here, because `written` ends the main loop and guards the
    // extra lines of an answer.
    auto emit = [&](const std::string& line) {
        out << line << '\n';
        ++written;
    };
    // Links the lines into a chain: the line gets the previous uuid as its parent, then its own
    // uuid becomes the parent of the next. Call it once for each line, in file order. The first
    // line has the bare word null as its parent, which is why the quotes are part of `parent`.
    auto head = [&](const std::string& uuid_text) {
        std::string h = R"({"parentUuid":)" + parent + R"(,"isSidechain":)" + side + common_tail;
        parent = "\"" + uuid_text + "\"";
        return h;
    };
    while (written < lines) {
        now += static_cast<int64_t>(r.between(1000, 40000));
        // Of 100 values, 0 to 2 give a snapshot, 3 and 4 a system line, 5 to 14 a prompt, and the
        // other 85 an answer.
        uint64_t kind = r.below(100);
        if (kind < 3) {
            // Snapshot lines do not go through `head`, so the parent chain passes over them.
            emit(R"({"type":"file-history-snapshot","messageId":")" + uuid(r) +
                 R"(","snapshot":{"messageId":")" + uuid(r) + R"(","trackedFileBackups":{},"timestamp":")" +
                 iso(now) + R"("},"isSnapshotUpdate":false})");
            continue;
        }
        if (kind < 5) {
            std::string u = uuid(r);
            emit(head(u) + R"(,"type":"system","subtype":"compact_boundary","content":")" + text(r, 60) +
                 R"(","isMeta":false,"timestamp":")" + iso(now) + R"(","uuid":")" + u + R"(","level":"info"})");
            continue;
        }
        if (kind < 15) {
            std::string u = uuid(r);
            emit(head(u) + R"(,"type":"user","message":{"role":"user","content":")" + text(r, r.between(20, 300)) +
                 R"("},"uuid":")" + u + R"(","timestamp":")" + iso(now) + R"("})");
            continue;
        }
        // One answer: a text line, often followed by a tool-use line of the same message.
        std::string msg = "msg_01" + hex(r, 22);
        // Message id and request id are drawn once per answer and repeated on both of its lines;
        // they are what ties the lines together for de-duplication.
        std::string req = "req_011" + hex(r, 20);
        // Six draws in ten take the first model; the other four are split evenly, about 20% for
        // each of the other two.
        const char* model = MODELS[r.below(10) < 6 ? 0 : (r.below(2) ? 1 : 2)];
        // Three answers in four write little to the cache (up to 3000 tokens), one in four writes
        // 5000 to 40000.
        uint64_t cw = r.below(4) ? r.between(0, 3000) : r.between(5000, 40000);
        // Built once so that both lines of an answer carry identical figures; a scan that summed
        // lines instead of answers would count them twice. `cw` appears both as the total and as
        // the five-minute share, with the one-hour share 0, so the parts add up to the total.
        std::string usage = R"("usage":{"input_tokens":)" + std::to_string(r.between(1, 600)) +
                            R"(,"cache_creation_input_tokens":)" + std::to_string(cw) +
                            R"(,"cache_read_input_tokens":)" + std::to_string(r.between(0, 150000)) +
                            R"(,"cache_creation":{"ephemeral_5m_input_tokens":)" + std::to_string(cw) +
                            R"(,"ephemeral_1h_input_tokens":0},"output_tokens":)" +
                            std::to_string(r.between(1, 2500)) + R"(,"service_tier":"standard"})";
        // Each call draws a new line uuid and moves the parent chain on, while message id, request
        // id, model, usage and time stay those of the current answer.
        auto answer_line = [&](const std::string& content) {
            std::string u = uuid(r);
            return head(u) + R"(,"message":{"id":")" + msg + R"(","type":"message","role":"assistant","model":")" +
                   model + R"(","content":)" + content + R"(,"stop_reason":null,"stop_sequence":null,)" + usage +
                   R"(},"requestId":")" + req + R"(","type":"assistant","uuid":")" + u + R"(","timestamp":")" +
                   iso(now) + R"("})";
        };
        emit(answer_line(R"([{"type":"text","text":")" + text(r, r.between(10, 200)) + R"("}])"));
        // The count is tested again before each extra line, so the file ends at exactly `lines`
        // lines even if that cuts an answer off from its tool use or result.
        if (written < lines && r.below(2)) {
            // Both lines of one answer carry the same time, as when the answer arrives in one piece.
            std::string tool = "toolu_01" + hex(r, 22);
            emit(answer_line(R"([{"type":"tool_use","id":")" + tool +
                             R"(","name":"Read","input":{"file_path":")" + cwd + "/src/file" +
                             std::to_string(r.below(90)) + R"(.ts"}}])"));
            if (written < lines) {
                std::string u = uuid(r);
                now += static_cast<int64_t>(r.between(100, 3000));
                // At scale 1 a result has about 50 to 600 bytes; at scale 40, about 2000 to 24000.
                // The number of lines and answers is not scaled, so bytes can grow without adding
                // answers.
                std::string body = text(r, r.between(50, 600) * result_scale);
                emit(head(u) + R"(,"type":"user","message":{"role":"user","content":[{"tool_use_id":")" + tool +
                     R"(","type":"tool_result","content":")" + body + R"("}]},"uuid":")" + u +
                     R"(","timestamp":")" + iso(now) + R"(","toolUseResult":{"type":"text","file":{"numLines":)" +
                     std::to_string(r.between(10, 400)) + "}}}");
            }
        }
    }
}

// The size figures are measured on disk by `folder_bytes`, not taken from the requested counts.
struct DataSet {
    fs::path claude;  // CLAUDE_CONFIG_DIR
    uint64_t bytes = 0;
    uint64_t files = 0;
};

// Counts regular files at any depth, sub-agent transcripts included. `files` may be null;
// otherwise the count is added to what it holds, so it should start at 0.
uint64_t folder_bytes(const fs::path& dir, uint64_t* files) {
    uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) {
            total += e.file_size();
            if (files) ++*files;
        }
    return total;
}

// Generates (or reuses) `transcripts` transcripts of `lines` lines in 20 project folders;
// every tenth is a sub-agent transcript of the chat before it.
// `result_scale` multiplies the size of tool results (large transcripts are mostly those).
DataSet make_data(const fs::path& root, uint64_t transcripts, uint64_t lines, uint64_t seed,
                  uint64_t result_scale = 1) {
    DataSet d;
    d.claude = root / "claude";
    // The stamp is written last, so a run broken off midway leaves none and the next run starts
    // from an empty folder. A stamped folder is reused without comparing its parameters: callers
    // must put what distinguishes the data into the folder name, and a change to the generator
    // shows only after the folder is deleted.
    fs::path stamp = root / "complete";
    if (!fs::exists(stamp)) {
        fs::remove_all(root);
        Rng r{seed};
        int64_t base_ms = int64_t{1740787200} * 1000;  // 2025-03-01T00:00:00Z
        std::string last_session;
        fs::path last_folder;
        for (uint64_t i = 0; i < transcripts; ++i) {
            std::string cwd = "/home/alex/code/proj" + std::to_string(i % 20);
            std::string folder_name = cwd;
            // For example /home/alex/code/proj3 becomes -home-alex-code-proj3.
            for (char& c : folder_name)
                if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
            fs::path folder = d.claude / "projects" / folder_name;
            // Starts fall on any second of 30 days from the base, so the per-day comparison has
            // many days to work on. A long transcript runs on past its start day, as each step
            // moves its clock forward.
            int64_t start = base_ms + static_cast<int64_t>(r.below(30)) * 86400000 +
                            static_cast<int64_t>(r.below(86400)) * 1000;
            // Indexes 9, 19, 29 and so on. The file goes below the preceding chat's session folder
            // and carries that session's id with isSidechain true, so 200 transcripts are 180
            // chats and 20 sub-agents. A data set of one transcript has no sub-agent.
            if (i % 10 == 9 && !last_session.empty()) {
                write_transcript(last_folder / last_session / "subagents" / ("agent-" + hex(r, 8) + ".jsonl"), r, cwd,
                                 last_session, true, start, lines, result_scale);
            } else {
                std::string session = uuid(r);
                write_transcript(folder / (session + ".jsonl"), r, cwd, session, false, start, lines, result_scale);
                last_session = session;
                last_folder = folder;
            }
        }
        std::ofstream(stamp) << "ok\n";
    }
    d.bytes = folder_bytes(d.claude / "projects", &d.files);
    return d;
}

// ---------------------------------------------------------------------------
// Child processes

struct Run {
    // Covers the whole life of the child, from before the fork until it is reaped, so process
    // start is included.
    double wall_ms = 0;
    long max_rss_kb = 0;
    // The exit code, or 128 plus the signal number; 127 also stands for a program that could not
    // be started.
    int status = -1;
    std::string out;
};

// Runs a program with extra environment, its standard output captured in `out_file`.
Run run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const fs::path& out_file) {
    Run result;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // The close-on-exec flag stays with this descriptor; the copy that dup2 puts on 1 does not
        // inherit it, so standard output survives the exec. Writing to a file also means the
        // parent has no pipe to drain while it waits.
        int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) dup2(fd, 1);
        // Set after the fork, so the benchmark's own environment stays as it was. Variables not
        // named in `env` are inherited.
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        // The pointers refer to the strings in `argv`, which stay alive until the exec replaces
        // the process. execv does not search PATH, so the first argument must be a path to the
        // program.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the flush of stdio buffers copied from the
        // parent, which would otherwise print the parent's pending text a second time.
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    // wait4 reports the usage of this one child; RUSAGE_CHILDREN would give the largest peak of
    // all children reaped so far.
    wait4(pid, &status, 0, &ru);
    result.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    result.max_rss_kb = ru.ru_maxrss;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read back after the clock has stopped, so loading the output is not part of the measured
    // time.
    std::ifstream in(out_file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    result.out = ss.str();
    return result;
}

// In a child: opens the store in `data`, scans, prints "<scan ms> <files> <changed>".
int child_scan(const fs::path& projects, const fs::path& data) {
    auto db = open_database(data);
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().full_form().c_str());
        return 1;
    }
    // The clock starts after the store is open, so this figure is the scan alone; the parent
    // measures the whole process separately.
    auto start = std::chrono::steady_clock::now();
    auto s = scan_usage(*db, projects);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!s) {
        std::fprintf(stderr, "scan: %s\n", s.error().full_form().c_str());
        return 1;
    }
    // `our_scan` parses these three fields from the captured output, so nothing else may be
    // printed to standard output before them. Errors go to standard error for that reason.
    std::printf("%.3f %" PRIu64 " %" PRIu64 "\n", ms, s->files, s->changed);
    return 0;
}

// Holds two clocks: `run.wall_ms` for the whole child and `scan_ms` for the scan_usage call inside
// it.
struct ScanRun {
    Run run;
    double scan_ms = 0;
    uint64_t files = 0, changed = 0;
};

// Starts this same executable again in its child mode, so the peak memory reported is that of a
// scanning process and not of the benchmark with its generated data. Any failure ends the
// benchmark, since later figures would mean nothing.
ScanRun our_scan(const std::string& self, const fs::path& projects, const fs::path& data, bool fresh,
                 const fs::path& scratch, const std::map<std::string, std::string>& env) {
    ScanRun s;
    if (fresh) {
        // The app creates its store at set-up; the first scan finds it there, without usage rows.
        fs::remove_all(data);
        // The handle is a temporary that is destroyed once the condition is evaluated, so the
        // parent has let go of the store before the child opens it.
        if (!open_database(data)) {
            std::fprintf(stderr, "cannot create the store in %s\n", data.c_str());
            std::exit(1);
        }
    }
    // Both flags lead to the same `child_scan`; what makes a scan a first one is the emptied store
    // above.
    s.run = run({self, fresh ? "--child-scan" : "--child-rescan", projects.string(), data.string()}, env,
                scratch / "scan.out");
    // The output is parsed only after a zero exit, and all three numbers must be there.
    if (s.run.status != 0 || std::sscanf(s.run.out.c_str(), "%lf %" SCNu64 " %" SCNu64, &s.scan_ms, &s.files,
                                         &s.changed) != 3) {
        std::fprintf(stderr, "our scan failed (status %d): %s\n", s.run.status, s.run.out.c_str());
        std::exit(1);
    }
    return s;
}

// ---------------------------------------------------------------------------
// Comparison

struct DayTotals {
    int64_t input = 0, output = 0, cache_write = 0, cache_read = 0;
};

// Adds up the stored rows of each day. A store that cannot be opened gives an empty map, and the
// comparison then reports each ccusage day as different.
std::map<std::string, DayTotals> our_days(const fs::path& data) {
    std::map<std::string, DayTotals> out;
    auto db = open_database(data);
    if (!db) return out;
    auto st = db->prepare(
        "SELECT day, SUM(input), SUM(output), SUM(cache_write), SUM(cache_read) FROM usage_daily GROUP BY day");
    while (st && *st->step()) {
        DayTotals t{*st->get_int(1), *st->get_int(2), *st->get_int(3), *st->get_int(4)};
        out[*st->get_text(0)] = t;
    }
    return out;
}

// Parses without exceptions: text that is not JSON, or has no "daily" list, gives an empty map. A
// missing token field counts as 0.
std::map<std::string, DayTotals> ccusage_days(const std::string& json_text) {
    std::map<std::string, DayTotals> out;
    auto j = nlohmann::json::parse(json_text, nullptr, false);
    if (j.is_discarded() || !j.contains("daily")) return out;
    for (const auto& d : j["daily"]) {
        DayTotals t;
        t.input = d.value("inputTokens", int64_t{0});
        t.output = d.value("outputTokens", int64_t{0});
        t.cache_write = d.value("cacheCreationTokens", int64_t{0});
        t.cache_read = d.value("cacheReadTokens", int64_t{0});
        out[d.value("date", std::string())] = t;
    }
    return out;
}

const char* verdict(bool ok) { return ok ? "met" : "NOT MET"; }

}  // namespace

int main(int argc, char** argv) {
    // Resolved to a full path because `run` starts it with execv; argv[0] may be a bare name found
    // through PATH.
    std::string self = fs::canonical("/proc/self/exe").string();
    // Tested before the options, so that a child goes straight to its scan and does not generate
    // data or start children of its own.
    if (argc == 4 && (std::strcmp(argv[1], "--child-scan") == 0 || std::strcmp(argv[1], "--child-rescan") == 0))
        return child_scan(argv[2], argv[3]);

    uint64_t transcripts = 200, lines = 2000, big_lines = 200000;
    std::string tz = "America/New_York";
    fs::path source_dir = fs::path(__FILE__).parent_path().parent_path();
    fs::path ccusage = source_dir / "bench/ccusage/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage";
    // Options are taken as name and value pairs, hence the step of two.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--transcripts") transcripts = std::stoull(v);
        else if (k == "--lines") lines = std::stoull(v);
        else if (k == "--big-lines") big_lines = std::stoull(v);
        else if (k == "--tz") tz = v;
        else if (k == "--ccusage") ccusage = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }

    // Goes up two levels from the binary: build/bin/noverra would give build.
    fs::path build_dir = fs::path(NOVERRA_BIN).parent_path().parent_path();
    fs::path bench_root = build_dir / "bench-data";
    fs::path scratch = bench_root / "usage-run";
    fs::create_directories(scratch);
    // Both programs get the same zone because the totals are grouped by local day. In New York,
    // 2025-03-05T02:00Z is still 21:00 on March 4, so different zones would move answers between
    // days.
    std::map<std::string, std::string> env = {{"TZ", tz}};

    std::printf("Token usage scan vs ccusage 20.0.24 (local time zone %s)\n\n", tz.c_str());
    auto t0 = std::chrono::steady_clock::now();
    // Both counts are in the folder name, so other options get a data set of their own and do not
    // pick up this one's stamp.
    DataSet main_set = make_data(bench_root / ("usage-" + std::to_string(transcripts) + "x" + std::to_string(lines)),
                                 transcripts, lines, 42);
    std::printf("data: %" PRIu64 " transcripts of %" PRIu64 " lines, %.1f MB (ready in %.1f s)\n",
                main_set.files, lines, static_cast<double>(main_set.bytes) / 1e6,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    fs::path projects = main_set.claude / "projects";
    fs::path data = scratch / "store";

    // The file cache is warmed once so that neither side pays for the first read from disk.
    folder_bytes(projects, nullptr);
    for (const auto& e : fs::recursive_directory_iterator(projects))
        if (e.is_regular_file()) {
            std::ifstream f(e.path(), std::ios::binary);
            char buf[1 << 16];
            while (f.read(buf, sizeof buf)) {
            }
        }

    // Must come before the rescans: it empties and fills the store that they then find up to date.
    ScanRun first = our_scan(self, projects, data, true, scratch, env);
    std::vector<double> rescans;
    uint64_t rescan_changed = 0;
    for (int i = 0; i < 5; ++i) {
        ScanRun again = our_scan(self, projects, data, false, scratch, env);
        rescans.push_back(again.scan_ms);
        // Summed over all five runs; one file read again in any of them makes the rescan target
        // fail.
        rescan_changed += again.changed;
    }
    // After sorting, index 2 of the 5 is the median and the last entry the slowest.
    std::sort(rescans.begin(), rescans.end());

    bool have_ccusage = fs::exists(ccusage);
    Run cc;
    if (have_ccusage) {
        // Adds the execute bits to the permissions already there; without them execv would fail
        // and the status would be 127.
        fs::permissions(ccusage, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
        std::map<std::string, std::string> cc_env = env;
        cc_env["CLAUDE_CONFIG_DIR"] = main_set.claude.string();
        cc = run({ccusage.string(), "claude", "daily", "--json", "--offline"}, cc_env, scratch / "ccusage.json");
        // A failed run is treated like an absent ccusage from here on: its row, the daily
        // comparison and the targets against it are left out.
        if (cc.status != 0) {
            std::fprintf(stderr, "ccusage failed with status %d\n", cc.status);
            have_ccusage = false;
        }
    } else {
        std::printf("ccusage not found at %s: run scripts/install-deps.sh\n", ccusage.c_str());
    }

    std::printf("\n%-34s %12s %14s\n", "", "time (ms)", "peak RSS (MB)");
    std::printf("%-34s %12.0f %14.1f   (scan alone %.0f ms; %" PRIu64 " files, %" PRIu64 " read)\n",
                "noverra scan_usage, first scan", first.run.wall_ms, first.run.max_rss_kb / 1024.0, first.scan_ms,
                first.files, first.changed);
    if (have_ccusage)
        std::printf("%-34s %12.0f %14.1f\n", "ccusage claude daily --json", cc.wall_ms, cc.max_rss_kb / 1024.0);
    std::printf("%-34s %12.2f %14s   (median of 5; slowest %.2f ms; files read again: %" PRIu64 ")\n",
                "noverra rescan, nothing changed", rescans[rescans.size() / 2], "", rescans.back(), rescan_changed);

    // Memory flat in the size of one transcript: a small one; one as large in bytes mostly
    // through big tool results; one with a hundred times the answers.
    struct Single {
        const char* what;
        DataSet set;
        ScanRun scan;
        int64_t answers = 0;
    };
    // The data is made while this list is built, before any of the three scans. With the default
    // options the files have 2000, 20000 and 200000 lines. The "-heavy" suffix keeps the scaled
    // set apart from a plain one with the same number of lines.
    std::vector<Single> singles = {
        {"small", make_data(bench_root / ("usage-1x" + std::to_string(lines)), 1, lines, 7), {}, 0},
        {"large tool results", make_data(bench_root / ("usage-1x" + std::to_string(lines * 10) + "-heavy"), 1,
                                         lines * 10, 7, 40), {}, 0},
        {"many answers", make_data(bench_root / ("usage-1x" + std::to_string(big_lines)), 1, big_lines, 7), {}, 0},
    };
    std::printf("\nOne transcript at a time:\n");
    for (size_t i = 0; i < singles.size(); ++i) {
        auto& one = singles[i];
        fs::path store = scratch / ("store-single-" + std::to_string(i));
        // Each scan gets its own fresh store, so all three are first scans and their peaks can be
        // compared.
        one.scan = our_scan(self, one.set.claude / "projects", store, true, scratch, env);
        // The sum is NULL when there are no rows, which becomes 0.
        if (auto db = open_database(store)) one.answers = db->query_int("SELECT SUM(calls) FROM usage_daily")->value_or(0);
        std::printf("  %-20s %7.1f MB, %7" PRId64 " answers: peak RSS %5.1f MB, scan %4.0f ms\n", one.what,
                    static_cast<double>(one.set.bytes) / 1e6, one.answers, one.scan.run.max_rss_kb / 1024.0,
                    one.scan.scan_ms);
    }
    const Single& small = singles[0];
    const Single& heavy = singles[1];
    const Single& many = singles[2];
    // Subtracting the small run removes the memory any scan needs, whatever the file. Peaks are in
    // KB, so dividing by 1024 gives MB.
    double heavy_growth_mb = (heavy.scan.run.max_rss_kb - small.scan.run.max_rss_kb) / 1024.0;
    // Spreads the extra peak over the extra answers: 10240 KB more for 100000 more answers is
    // about 105 bytes each. The lower bound of 1 keeps the divisor positive if the counts are
    // equal or reversed.
    double bytes_per_answer = static_cast<double>(many.scan.run.max_rss_kb - small.scan.run.max_rss_kb) * 1024.0 /
                              static_cast<double>(std::max<int64_t>(1, many.answers - small.answers));

    bool equal = true;
    if (have_ccusage) {
        auto ours = our_days(data);
        auto theirs = ccusage_days(cc.out);
        std::printf("\nPer day: noverra / ccusage (input, output, cache write, cache read)\n");
        std::printf("%-10s %23s %23s %23s %23s\n", "day", "input", "output", "cache write", "cache read");
        // Bit 1 marks a day found in our totals and bit 2 one found in ccusage's, so 3 means both.
        // A day on one side alone counts as different even if its totals are all 0.
        std::map<std::string, int> all_days;
        for (const auto& [d, t] : ours) all_days[d] |= 1;
        for (const auto& [d, t] : theirs) all_days[d] |= 2;
        for (const auto& [d, mask] : all_days) {
            // Looked up with count first, because operator[] would insert the missing day; the
            // report check below relies on the size of `theirs`.
            DayTotals a = ours.count(d) ? ours[d] : DayTotals{};
            DayTotals b = theirs.count(d) ? theirs[d] : DayTotals{};
            bool same = mask == 3 && a.input == b.input && a.output == b.output && a.cache_write == b.cache_write &&
                        a.cache_read == b.cache_read;
            equal = equal && same;
            auto pair = [](int64_t x, int64_t y) {
                return std::to_string(x) + "/" + std::to_string(y);
            };
            std::printf("%-10s %23s %23s %23s %23s%s\n", d.c_str(), pair(a.input, b.input).c_str(),
                        pair(a.output, b.output).c_str(), pair(a.cache_write, b.cache_write).c_str(),
                        pair(a.cache_read, b.cache_read).c_str(), same ? "" : "   DIFFERENT");
        }
        std::printf("%zu days, per-day totals %s\n", all_days.size(), equal ? "all equal" : "DIFFER");

        // The report the app shows, read from the same rows: input_new is input plus cache write.
        bool report_equal = false;
        // Stays false unless the store opens and the report can be built. The number of days is
        // compared as well, since the loop over our days would not notice a day that ccusage alone
        // has.
        if (auto db = open_database(data)) {
            if (auto report = build_usage_report(*db, std::nullopt)) {
                report_equal = report->days.size() == theirs.size();
                for (const auto& d : report->days) {
                    auto it = theirs.find(d.day);
                    report_equal = report_equal && it != theirs.end() &&
                                   d.sums.input_new == it->second.input + it->second.cache_write &&
                                   d.sums.output == it->second.output && d.sums.cache_read == it->second.cache_read;
                }
            }
        }
        std::printf("usage report by day: input_new = ccusage input + cache write, output and cache read equal: %s\n",
                    report_equal ? "yes" : "NO");
        // A mismatch in the report thus fails the equality target too, even when the table above
        // agrees.
        equal = equal && report_equal;
    }

    std::printf(
        "\nRule differences (equal totals expected only where they do not apply):\n"
        "  - noverra de-duplicates answers within each transcript file (same message id: the line with the\n"
        "    largest output count, the later one on equal counts); ccusage de-duplicates across all files by\n"
        "    message and request id and keeps the first line it meets.\n"
        "  - noverra's report shows input_new = input + cache write (the input not read from the cache);\n"
        "    the table above compares the raw input and cache-write sums.\n"
        "  - an answer written over several lines counts on the day of the line that stands for it: the\n"
        "    last one with the largest output in noverra, the first one in ccusage (they differ only when\n"
        "    those lines fall on both sides of local midnight; the lines of one answer here share a time).\n"
        "  - noverra skips the model \"<synthetic>\" and the scratch folders of temporary working directories.\n"
        "  - ccusage runs here as its native binary, without the npm wrapper's Node start.\n");

    // Compares whole processes, since ccusage has no separate scan time; our start-up and store
    // opening count against us. At 1200 ms for ccusage, 400 ms just meets the target.
    bool fast = have_ccusage && first.run.wall_ms * 3 <= cc.wall_ms;
    bool lean = have_ccusage && first.run.max_rss_kb * 4 <= cc.max_rss_kb;
    // Judged by the slowest of the five, not the median printed in the table, and by the scan time
    // without process start.
    bool rescan_ok = rescans.back() <= 20.0 && rescan_changed == 0;
    // Bytes cost nothing; only the distinct answers of a file take room, a little each.
    bool flat = heavy_growth_mb <= 4.0 && bytes_per_answer <= 160.0;
    std::printf("\nTargets:\n");
    if (have_ccusage) {
        std::printf("  first scan at least 3x faster than ccusage: %.1fx, %s\n", cc.wall_ms / first.run.wall_ms,
                    verdict(fast));
        std::printf("  at most a quarter of ccusage's peak memory: %.2f of it, %s\n",
                    static_cast<double>(first.run.max_rss_kb) / static_cast<double>(cc.max_rss_kb), verdict(lean));
        std::printf("  per-day totals equal to ccusage's: %s\n", verdict(equal));
    }
    std::printf("  rescan with nothing changed within 20 ms: slowest %.2f ms, %s\n", rescans.back(),
                verdict(rescan_ok));
    std::printf("  memory flat in the size of one transcript: +%.1f MB for %.0fx the bytes; %.0f bytes per distinct "
                "answer, %s\n",
                heavy_growth_mb, static_cast<double>(heavy.set.bytes) / static_cast<double>(small.set.bytes),
                bytes_per_answer, verdict(flat));
    // Without a usable ccusage run, the rescan and memory targets alone decide the exit code; with
    // one, all five must be met for 0.
    return (!have_ccusage || (fast && lean && equal)) && rescan_ok && flat ? 0 : 1;
}
