// Speed of Claude's memory tools through one running `noverra mcp`: mnem_search
// with one- to four-word queries and mnem_save, at 20,000 and 100,000 ideas
// spread over several projects, and the server's resident memory.
//
// Usage: mcp_bench [folder [ideas...]]   (default: bench-tmp/mcp under the current
// folder, 20000 and 100000 ideas). The folder is removed afterwards unless
// MCP_BENCH_KEEP is set.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "noverra/db.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// English function words, most common first: the head of every text's word list.
const char* const FUNCTION_WORDS[] = {
    "the", "to", "and", "a", "of", "in", "is", "for", "it", "that", "on", "with", "not", "be", "when", "we",
    "this", "as", "use", "by", "from", "or", "are", "if", "so", "an", "at", "they", "do", "was", "can", "but",
    "all", "only", "one", "before", "after", "them", "their", "there", "then", "than", "into", "out", "up",
    "no", "it's", "don't", "should", "must", "need", "needs", "always", "never", "instead", "because", "also",
    "each", "every", "other", "new", "old", "first", "last", "same", "still", "just", "like", "more", "most",
    "any", "some", "which", "what", "why", "how", "where", "who", "has", "have", "had", "will", "would",
    "could", "does", "did", "been", "being", "these", "those", "its", "our", "your", "you", "user", "users",
    "way", "work", "works", "make", "makes", "get", "gets", "set", "sets", "keep", "run", "runs", "see"};

// Technical words that ideas are about and that Claude searches for.
const char* const TECH_WORDS[] = {
    "api", "test", "build", "file", "config", "error", "server", "data", "database", "deploy", "script",
    "version", "cache", "request", "response", "client", "token", "auth", "login", "session", "query", "index",
    "table", "migration", "schema", "column", "timeout", "retry", "queue", "worker", "job", "cron", "webhook",
    "stripe", "payment", "invoice", "customer", "email", "template", "react", "component", "state", "hook",
    "props", "render", "css", "layout", "mobile", "ios", "android", "swift", "kotlin", "gradle", "xcode",
    "simulator", "docker", "image", "container", "kubernetes", "pod", "helm", "terraform", "aws", "bucket",
    "lambda", "region", "vpc", "dns", "domain", "certificate", "tls", "nginx", "proxy", "port", "staging",
    "production", "branch", "commit", "merge", "rebase", "review", "release", "tag", "pipeline", "github",
    "actions", "workflow", "secret", "env", "variable", "dotenv", "node", "npm", "pnpm", "yarn", "typescript",
    "types", "lint", "eslint", "prettier", "python", "pip", "poetry", "venv", "pytest", "django", "flask",
    "fastapi", "rust", "cargo", "clippy", "tokio", "async", "await", "thread", "lock", "mutex", "race",
    "deadlock", "memory", "leak", "profile", "benchmark", "latency", "throughput", "metrics", "logging",
    "trace", "sentry", "alert", "oncall", "incident", "postmortem", "rollback", "feature", "flag",
    "experiment", "analytics", "tracking", "consent", "gdpr", "privacy", "supabase", "postgres", "sqlite",
    "redis", "mongodb", "prisma", "orm", "transaction", "isolation", "vacuum", "backup", "restore",
    "snapshot", "replica", "shard", "partition", "pagination", "cursor", "offset", "limit", "sort", "filter",
    "search", "fulltext", "embedding", "vector", "openai", "anthropic", "prompt", "model", "temperature",
    "context", "chunk", "stream", "websocket", "polling", "graphql", "rest", "grpc", "protobuf", "json",
    "yaml", "toml", "csv", "parser", "encoding", "unicode", "locale", "timezone", "date", "currency",
    "decimal", "rounding", "tax", "vat", "billing", "subscription", "plan", "trial", "coupon", "refund",
    "dispute", "fraud", "captcha", "throttle", "quota", "spam", "upload", "download", "resize", "thumbnail",
    "cdn", "edge", "vercel", "netlify", "nextjs", "vite", "webpack", "bundle", "sourcemap", "storybook",
    "playwright", "cypress", "jest", "vitest", "mock", "fixture", "flaky", "parallel", "coverage",
    "monorepo", "turborepo", "workspace", "package", "dependency", "upgrade", "lockfile", "audit",
    "vulnerability", "patch", "hotfix", "changelog", "semver", "design", "figma", "theme", "dark", "mode",
    "accessibility", "aria", "keyboard", "focus", "contrast", "translation", "spanish", "english", "naming",
    "convention", "folder", "structure", "module", "boundary", "interface", "contract", "decision",
    "tradeoff", "deadline", "meeting", "team", "manager", "stakeholder", "invoice", "onboarding", "tenant",
    "permissions", "role", "admin", "dashboard", "report", "export", "import", "sync", "offline", "push",
    "notification", "badge", "deep", "link", "router", "navigation", "form", "validation", "zod", "schema",
    "serializer", "endpoint", "middleware", "cors", "cookie", "jwt", "oauth", "sso", "saml", "ldap",
    "password", "hash", "bcrypt", "encryption", "kms", "vault", "rotation", "ssh", "bastion", "firewall"};

// The words of the ideas, most common first; the rank sets how often a word is drawn.
// After the function words come the technical words mixed into a long tail of
// rarer words (names, identifiers, jargon), as real notes have.
const std::vector<std::string>& vocabulary() {
    // Built once, on the first call, and from a fixed seed, so each run has the same list and the
    // returned reference stays valid. Made-up words may repeat; a repeat only makes that word more
    // likely to be drawn.
    static const std::vector<std::string> words = [] {
        std::vector<std::string> head(std::begin(FUNCTION_WORDS), std::end(FUNCTION_WORDS));
        std::vector<std::string> tail(std::begin(TECH_WORDS), std::end(TECH_WORDS));
        std::mt19937_64 rng(7);
        const char* syl[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "xe", "zi", "po", "sa", "de", "gri", "bel", "tor",
                             "an", "es", "il", "or", "um"};
        while (tail.size() < 25000) {
            std::string s;
            int n = 2 + static_cast<int>(rng() % 3);
            for (int i = 0; i < n; ++i) s += syl[rng() % 20];
            tail.push_back(s);
        }
        // The technical words land among the first few thousand ranks of the tail.
        for (size_t i = 0; i < std::size(TECH_WORDS); ++i) std::swap(tail[i], tail[rng() % 4000]);
        // The index is the rank, so the function words must come first to get the heaviest weights
        // in WordDraw. Each swap above stays within the first 4,000 places of the tail, so no
        // technical word ends up deeper than that.
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }();
    return words;
}

// Draws words with a Zipf-like law (exponent about 1) over the vocabulary.
class WordDraw {
public:
    explicit WordDraw(uint64_t seed) : rng_(seed) {
        const auto& v = vocabulary();
        cumulative_.resize(v.size());
        double sum = 0;
        // Entry i holds the sum of the weights 1/2, 1/3, 1/4 and so on up to its rank: 0.5, 0.833,
        // 1.083. The sums rise steadily, which the binary search in word() needs.
        for (size_t i = 0; i < v.size(); ++i) cumulative_[i] = sum += 1.0 / (static_cast<double>(i) + 2.0);
    }
    // Picks a point between 0 and the sum of all weights and takes the first entry that reaches
    // it. A point of 0.6 lies above 0.5 and below 0.833, so index 1, "to", is drawn.
    const std::string& word() {
        double x = std::uniform_real_distribution<double>(0, cumulative_.back())(rng_);
        size_t i = static_cast<size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), x) - cumulative_.begin());
        return vocabulary()[std::min(i, cumulative_.size() - 1)];
    }
    // A word of the subject: one of the technical words, any of them alike.
    std::string tech_word() { return TECH_WORDS[std::uniform_int_distribution<size_t>(0, std::size(TECH_WORDS) - 1)(rng_)]; }
    std::string words(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            if (i) s += ' ';
            s += word();
        }
        return s;
    }
    // Every list entry has the same chance, unlike in words(); a word listed twice, such as
    // "schema", has double the chance. One result can hold the same word more than once.
    std::string tech_words(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            if (i) s += ' ';
            s += tech_word();
        }
        return s;
    }
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

private:
    std::mt19937_64 rng_;
    std::vector<double> cumulative_;
};

std::string capitalized(std::string s) {
    // toupper is undefined for most negative values, which a plain char may hold, hence the cast
    // to unsigned char. An empty string has no first character to change.
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

// make_idea sets `topic` only when `scope` is "topic"; otherwise it stays empty and measure()
// leaves it out of the request.
struct Idea {
    std::string name, description, body, type, scope;
    std::optional<std::string> topic;
};

Idea make_idea(WordDraw& d) {
    static const char* types[] = {"user", "feedback", "project", "reference"};
    static const char* topics[] = {"supabase", "stripe", "ios", "nextjs", "postgres", "docker", "rust", "python"};
    Idea i;
    i.name = capitalized(d.tech_words(d.between(1, 2)) + " " + d.words(d.between(1, 3)));
    i.description = capitalized(d.words(d.between(5, 9)) + " " + d.tech_word() + " " + d.words(d.between(2, 6))) + ".";
    std::string body;
    int sentences = d.between(3, 9);
    for (int s = 0; s < sentences; ++s) body += capitalized(d.words(d.between(6, 16))) + ". ";
    if (d.between(0, 2) == 0) body += "\n**Why:** " + d.words(d.between(6, 12)) + ".\n**How to apply:** " +
                                      d.words(d.between(6, 12)) + ".";
    i.body = body;
    i.type = types[d.between(0, 3)];
    // Of the ten values, 0 to 5 give "project", 6 and 7 "topic", 8 and 9 "global": 60, 20 and 20
    // percent.
    int scope = d.between(0, 9);
    i.scope = scope < 6 ? "project" : scope < 8 ? "topic" : "global";
    if (i.scope == "topic") i.topic = topics[d.between(0, 7)];
    return i;
}

constexpr int PROJECTS = 12;

// Adds ideas until the store holds `total`, spread over the projects.
void fill_store(const fs::path& data, int total, WordDraw& d) {
    auto db = noverra::open_database(data);
    if (!db) throw std::runtime_error(db.error().full_form());
    auto have = db->query_int("SELECT COUNT(*) FROM memories");
    // Numbering goes on from the rows already there: with 20,000 held and 100,000 asked for, the
    // loop below starts at 20000. A store that already holds `total` or more gets no new ideas.
    int existing = static_cast<int>(have->value_or(0));
    if (!db->exec("BEGIN").ok()) throw std::runtime_error("begin");
    // OR IGNORE lets a second fill of the same store pass over projects it already has. The last
    // project is the one marked private.
    for (int p = 1; p <= PROJECTS; ++p)
        (void)db->execute("INSERT OR IGNORE INTO projects (id, root, name, private, created_at) VALUES (?1, ?2, ?3, ?4, "
                          "'2025-01-01T00:00:00Z')",
                          p, "/bench/work/project" + std::to_string(p), "project" + std::to_string(p), p == PROJECTS);
    auto st = db->prepare(
        "INSERT INTO memories (id, name, description, body, type, scope, topic, project_id, status, author, "
        "created_at, updated_at, use_count) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,'claude',?10,?10,?11)");
    if (!st) throw std::runtime_error(st.error().full_form());
    // A status is drawn by position, so repeats act as weights: reviewed 4 in 8, new 2 in 8,
    // pinned and archived 1 in 8 each.
    static const char* statuses[] = {"reviewed", "reviewed", "reviewed", "reviewed", "pinned", "new", "new", "archived"};
    for (int n = existing; n < total; ++n) {
        Idea i = make_idea(d);
        char id[16];
        std::snprintf(id, sizeof id, "m%08x", n);
        char when[32];
        // Days stop at 28 so that every month accepts them. n = 100 gives 2025-05-17T04:40:00Z;
        // the times do not follow the order of n.
        std::snprintf(when, sizeof when, "2025-%02d-%02dT%02d:%02d:00Z", 1 + n % 12, 1 + n % 28, n % 24, n % 60);
        st->reset();
        auto ok = st->bind_all(std::string(id), i.name, i.description, i.body, i.type, i.scope, i.topic,
                               int64_t{1 + n % PROJECTS}, statuses[d.between(0, 7)], std::string(when),
                               int64_t{d.between(0, 20)});
        if (!ok || !st->run()) throw std::runtime_error("insert failed");
    }
    // The rows must be committed before measure() starts the server, a separate process that sees
    // only committed data.
    if (!db->exec("COMMIT").ok()) throw std::runtime_error("commit");
}

// One `noverra mcp` with pipes on both ends.
class Server {
public:
    Server(const fs::path& data, const fs::path& home) {
        int in[2], out[2];
        // O_CLOEXEC closes the child's spare pipe ends at exec, while the dup2 copies on 0 and 1
        // stay open. Otherwise the server would itself hold the write end of its own input, never
        // see that input end, and ~Server could wait for ever.
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            setenv("NOVERRA_HOME", data.c_str(), 1);
            setenv("HOME", home.c_str(), 1);
            setenv("CLAUDE_CONFIG_DIR", (home / ".claude").c_str(), 1);
            // This is the root fill_store gives project 1, so searches within the project have
            // ideas to look through.
            setenv("CLAUDE_PROJECT_DIR", "/bench/work/project1", 1);
            unsetenv("CLAUDE_PID");
            unsetenv("CLAUDE_CODE_SESSION_ID");
            execl(NOVERRA_BIN, NOVERRA_BIN, "mcp", static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit leaves at once, without flushing a second copy of
            // output the parent still has buffered.
            _exit(127);
        }
        // The parent gives up the child's ends. If it kept out[1], read() would not report the end
        // of the output after the server died, and roundtrip would hang.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Server() {
        // Closing the server's input comes first, as the end of input is its signal to finish;
        // waitpid then blocks until it has exited and clears its process entry.
        close(to_);
        close(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // Sends one request line and waits for its reply line.
    std::string roundtrip(const std::string& line) {
        std::string msg = line + "\n";
        for (size_t done = 0; done < msg.size();) {
            ssize_t n = write(to_, msg.data() + done, msg.size() - done);
            // main ignores SIGPIPE, so a server that has gone shows up here as an error instead of
            // ending the benchmark.
            if (n <= 0) throw std::runtime_error("write to server failed");
            done += static_cast<size_t>(n);
        }
        for (;;) {
            // A reply may arrive in several pieces, so reading goes on until a newline is in
            // `buf_`; bytes after it stay there for the next call. The reply's id is not compared,
            // so this relies on exactly one line coming back per request.
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string reply = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return reply;
            }
            char chunk[65536];
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("server closed its output");
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    struct Memory {
        long rss = 0, peak = 0, anon = 0, file = 0;  // KiB
    };
    // Resident memory: in all, at its peak, private, and mapped from files (mnem.db).
    Memory memory() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        Memory m;
        // Reads word by word, so units and other keys simply pass by. A key that is missing, or a
        // process that is gone, leaves its figure at 0. The /proc status file is a Linux feature.
        while (f >> key) {
            if (key == "VmRSS:") f >> m.rss;
            else if (key == "VmHWM:") f >> m.peak;
            else if (key == "RssAnon:") f >> m.anon;
            else if (key == "RssFile:") f >> m.file;
        }
        return m;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes the samples by value, so sorting leaves the caller's order alone. It uses the nearest
// rank: 3,000 samples at 0.5 give rank 1500, index 1499. It needs at least one sample and p above
// 0, as either zero would wrap the unsigned index.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// dump() without indentation writes one line and escapes line breaks inside strings, such as those
// before "**Why:**" in a body. roundtrip depends on this, as a raw newline would split the request
// in two.
std::string tool_call(int id, const char* name, const json& args) {
    return json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}})
        .dump();
}

void measure(const fs::path& data, const fs::path& home, int ideas, WordDraw& d) {
    constexpr int SEARCHES = 3000, SAVES = 300;
    // The server lives until this function ends, by return or by exception, so it has exited
    // before the next fill_store opens the store.
    Server server(data, home);
    server.roundtrip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    std::vector<double> search_ms, save_ms;
    size_t hits = 0;
    // A warm-up like a session's first calls: the page cache holds the store.
    for (int i = 0; i < 50; ++i) server.roundtrip(tool_call(i + 1, "mnem_search", {{"query", d.tech_words(2)}}));
    for (int i = 0; i < SEARCHES; ++i) {
        // The query is drawn before the clock starts. The timed part is building the JSON, both
        // trips through the pipes and the server's own work.
        json args = {{"query", d.tech_words(d.between(1, 4))}};
        if (i % 5 == 0) args["within"] = "project";
        auto t = Clock::now();
        std::string reply = server.roundtrip(tool_call(1000 + i, "mnem_search", args));
        search_ms.push_back(ms_since(t));
        if (reply.find("result(s)") != std::string::npos) ++hits;
    }
    for (int i = 0; i < SAVES; ++i) {
        Idea idea = make_idea(d);
        json args = {{"name", idea.name}, {"description", idea.description}, {"body", idea.body},
                     {"type", idea.type}, {"scope", idea.scope}};
        if (idea.topic) args["topic"] = *idea.topic;
        auto t = Clock::now();
        std::string reply = server.roundtrip(tool_call(100000 + i, "mnem_save", args));
        save_ms.push_back(ms_since(t));
        // The mere presence of the key counts as a failure, whatever its value, and the first one
        // ends the whole run.
        if (reply.find("\"isError\"") != std::string::npos) throw std::runtime_error("save failed: " + reply);
    }
    auto mem = server.memory();
    auto mb = [](long kib) { return static_cast<double>(kib) / 1024.0; };
    std::printf("%d ideas: mnem_search median %.2f ms, p99 %.2f ms (%d queries, %zu with hits); "
                "mnem_save median %.2f ms, p99 %.2f ms; server RSS %.1f MB (peak %.1f MB; private %.1f MB, "
                "mapped store pages %.1f MB)\n",
                ideas, percentile(search_ms, 0.5), percentile(search_ms, 0.99), SEARCHES, hits,
                percentile(save_ms, 0.5), percentile(save_ms, 0.99), mb(mem.rss), mb(mem.peak), mb(mem.anon),
                mb(mem.file));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "bench-tmp" / "mcp";
    // Deletes whatever the given folder already holds, before the run as well as after it. The
    // store has to start empty because fill_store counts existing rows towards its total.
    fs::remove_all(root);
    fs::create_directories(root / "home" / ".claude");
    fs::path data = root / "data";
    signal(SIGPIPE, SIG_IGN);
    // One generator serves all the sizes, so the ideas and queries of a later size depend on the
    // sizes before it. The same arguments repeat the same draws.
    WordDraw d(42);
    try {
        std::printf("targets: search median <= 3 ms, p99 <= 15 ms; save median <= 3 ms; RSS <= 40 MB\n");
        std::vector<int> sizes;
        for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
        if (sizes.empty()) sizes = {20000, 100000};
        // Sizes should be given in rising order: the store is not emptied in between, so 20000
        // after 100000 would add nothing and measure the larger store again.
        for (int ideas : sizes) {
            auto t = Clock::now();
            fill_store(data, ideas, d);
            std::printf("store filled to %d ideas in %.1f s\n", ideas, ms_since(t) / 1000.0);
            measure(data, root / "home", ideas, d);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mcp_bench: %s\n", e.what());
        return 1;
    }
    if (!std::getenv("MCP_BENCH_KEEP")) fs::remove_all(root);
    return 0;
}
