/*
 * Builds a synthetic Claude Code folder on disk and returns a record of it: folders, transcripts
 * with their titles and sizes, memory files, and a count of files an import should pass over.
 * generate_claude_folder lays out the project folders, has one TranscriptMaker write chats line by
 * line through a Writer, and then adds memory files. A single Rng is handed through all the steps,
 * so the content follows from the options and the order of draws. Tool output is cut from one
 * block of text that is already escaped, instead of being generated for each line.
 */
#include "support/claude_gen.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <stdexcept>

#include "noverra/db.hpp"
#include "noverra/import.hpp"
#include "noverra/text.hpp"

namespace noverra::bench {

namespace fs = std::filesystem;

namespace {

// A SplitMix64 generator: the state moves by a fixed odd step and the result is mixed from it.
// Copying an Rng would repeat its sequence, so the helpers take it by reference.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Takes a remainder, giving 0 to n - 1. For n = 0 it returns 0 without advancing the state.
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
    // Keeps the top 53 bits and divides by 2 to the power 53, so the result can be 0 but never
    // reaches 1.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    // v must not be empty, since below(0) returns index 0.
    template <class T>
    const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }
};

std::string hex(Rng& r, int digits) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < digits; ++i) out += d[r.below(16)];
    return out;
}

// Digit 12 opens the third group and holds the version, 4; digit 16 opens the fourth and holds the
// variant, one of 8, 9, a or b. Both are set before the dashes go in, while the positions still
// count plain digits.
std::string uuid4(Rng& r) {
    std::string h = hex(r, 32);
    h[12] = '4';
    h[16] = "89ab"[r.below(4)];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Returns the escaped text without surrounding quotes; callers put those in themselves.
std::string json_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 8);
    append_json_escaped(out, s);
    return out;
}

// Splits the time into whole seconds and a three-digit rest: 1740787200123 gives
// "2025-03-01T00:00:00.123Z". The input must not be negative, or the rest would be negative too.
std::string iso_time_millis(int64_t unix_ms) {
    time_t t = static_cast<time_t>(unix_ms / 1000);
    tm utc{};
    gmtime_r(&t, &utc);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(unix_ms % 1000));
    return buf;
}

// The names mix dots, underscores, spaces and a non-ASCII letter, so encode_project_dir gets more
// than plain letters and dashes.
const std::vector<std::string> kProjectNames = {
    "web-app",        "api.server",      "ml_pipeline",   "dotfiles",         "my.blog",      "noverra",
    "caf\xC3\xA9-menu", "infra-terraform", "mobile-ios",    "data tools",       "rust_cli",     "Game.Engine",
    "homelab",        "payments-service", "auth0-proxy",  "chrome-extension", "scripts",      "thesis",
    "ledger",         "design-system",   "etl-jobs",      "k8s-manifests",    "docs.site",    "Budget_App"};
// The empty entry is repeated to weight the draw: three picks in seven leave the working directory
// at the project root.
const std::vector<std::string> kSubfolders = {"", "", "", "/frontend", "/backend", "/packages/core", "/src"};
// Some prompts hold quotes, backslashes, line breaks or multi-byte characters, so they must pass
// through json_escape before going into a line.
const std::vector<std::string> kPrompts = {
    "Fix the failing login test in auth.spec.ts",
    "Why does the build break after upgrading webpack?",
    "Add pagination to the /orders endpoint",
    "Refactor the payment module to use the new client",
    "Write a migration that adds an index on users.email",
    "Explain what this regex does: ^(?:[a-z0-9]+\\.)*example\\.com$",
    "The CI job times out on \"integration\" \xE2\x80\x94 can you look?",
    "Set up eslint with the team's rules",
    "Port the shell script to Python and keep the flags",
    "Make the dashboard load faster; it takes 8 s on first paint",
    "Rename getUser to fetchUser everywhere",
    "Summarise the open TODOs in this repo",
    "\xC2\xBFPuedes revisar la traducci\xC3\xB3n del men\xC3\xBA?",
    "Add dark mode to the settings page\nIt should follow the system setting\nand remember the choice",
};
const std::vector<std::string> kWords = {
    "the", "build", "test", "function", "returns", "value", "config", "module", "error", "request", "cache",
    "user", "session", "should", "handler", "update", "field", "index", "query", "we", "now", "file", "path",
    "because", "then", "check", "type", "async", "await", "result", "client", "server", "token", "route"};
const std::vector<std::string> kTopics = {
    "prefer-pnpm",    "api-auth-flow",  "testing-conventions", "deploy-steps", "code-style",  "db-migrations",
    "release-notes",  "error-handling", "logging",             "feature-flags", "ci-cache",   "naming",
    "review-checklist", "perf-budget",  "i18n",                "secrets-handling"};
const std::vector<std::string> kTypes = {"user", "feedback", "project", "reference"};

// Zero words give just a full stop.
std::string sentence(Rng& r, int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
        if (i) s += ' ';
        s += r.pick(kWords);
    }
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s + ".";
}

// A block of code-like text, already escaped for a JSON string; tool results are slices of it.
std::string make_blob(Rng& r, size_t size) {
    static const std::vector<std::string> lines = {
        "import { useState } from 'react';", "export function handler(req, res) {", "  const user = await db.find(id);",
        "  if (!user) throw new Error(\"not found\");", "  return res.json(user);", "}", "",
        "def load(path):", "    with open(path) as f:", "        return json.load(f)",
        "SELECT id, email FROM users WHERE created_at > now() - interval '1 day';",
        "\tat Object.<anonymous> (src/app.test.ts:42:13)", "PASS src/utils.test.ts (2.1 s)",
        "FAIL src/auth.spec.ts", "  \xE2\x9C\x93 renders the header (12 ms)", "$ npm run build",
        "warning: unused variable `x`", "diff --git a/src/app.ts b/src/app.ts"};
    std::string out;
    out.reserve(size + 256);
    while (out.size() < size) {
        // Line ends are added as the two characters of a JSON escape, not as real line breaks. A
        // raw line break would split a transcript record in two.
        out += json_escape(r.pick(lines));
        out += "\\n";
    }
    return out;
}

// A slice of the escaped blob that does not cut an escape sequence in two.
std::string_view blob_slice(Rng& r, const std::string& blob, size_t len) {
    // Keeps at least two possible start positions, so the blob must hold two bytes or more. The
    // slice may come out shorter than len after the adjustments below.
    len = std::min(len, blob.size() - 2);
    size_t start = r.below(blob.size() - len);
    auto continuation = [&](size_t i) { return i < blob.size() && (static_cast<unsigned char>(blob[i]) & 0xC0) == 0x80; };
    // A backslash just before start means that start is the second half of an escape, such as the
    // n of a line break, so it is passed over. The next loop does the same for the later bytes of
    // a UTF-8 character.
    if (start > 0 && blob[start - 1] == '\\') ++start;
    while (continuation(start)) ++start;
    size_t end = std::min(start + len, blob.size());
    while (end > start && continuation(end)) --end;
    // Back off from a dangling backslash so that the cut never splits an escape.
    size_t run = 0;
    // An even run of backslashes is made of complete pairs and can stay. An odd run ends with one
    // that opens an escape, so that one is dropped: a run of three becomes two.
    for (size_t i = end; i > start && blob[i - 1] == '\\'; --i) ++run;
    if (run % 2) --end;
    // The view points into blob and is valid only while blob lives unchanged.
    return std::string_view(blob).substr(start, end - start);
}

// Collects lines in memory and writes them in blocks of about 1 MiB. bytes and lines count what
// has been accepted, flushed or not, so they give the position of the next line at any time. The
// file is complete only once the Writer has been destroyed.
struct Writer {
    std::ofstream f;
    std::string buf;
    uint64_t bytes = 0;
    uint64_t lines = 0;
    // Binary mode stops line ends from being translated, which keeps the byte count equal to the
    // file size. The parent folder must already exist.
    explicit Writer(const fs::path& p) : f(p, std::ios::binary | std::ios::trunc) {
        if (!f) throw std::runtime_error("cannot write " + p.string());
    }
    void line(const std::string& s) {
        buf += s;
        buf += '\n';
        bytes += s.size() + 1;
        ++lines;
        if (buf.size() > (1u << 20)) flush();
    }
    void flush() {
        f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
        buf.clear();
    }
    ~Writer() { flush(); }
};

// What one transcript should be. target is a size in bytes to reach, not a limit; sidechain leaves
// out the titles, the opening snapshot and the command lines, and marks the result as no chat.
struct TranscriptPlan {
    std::string session;
    std::string cwd;
    uint64_t target = 0;
    bool sidechain = false;
    int64_t start_ms = 0;
};

// Writes transcripts one after another. The generator and blob are held by reference and must
// outlive the maker; the clock, parent link and first timestamp belong to the file in progress,
// and write sets them anew for each one.
class TranscriptMaker {
public:
    TranscriptMaker(Rng& r, const std::string& blob) : r_(r), blob_(blob) {}

    GeneratedTranscript write(const fs::path& path, const TranscriptPlan& p) {
        GeneratedTranscript t;
        t.path = path;
        t.session_id = p.session;
        t.cwd = p.cwd;
        t.is_chat = !p.sidechain;
        Writer w(path);
        // Points at the caller's plan, so it is meaningful only during this call.
        plan_ = &p;
        now_ms_ = p.start_ms;
        // parent_ holds ready JSON: the bare word null for the first message, a quoted id after
        // that.
        parent_ = "null";
        first_timestamp_.clear();
        // A resumed chat starts with the summary of the one before.
        if (!p.sidechain && r_.chance(15)) add_title(w, t, 1, "summary", "summary", sentence(r_, 5));
        if (!p.sidechain) w.line(snapshot());
        if (!p.sidechain && r_.chance(30))
            w.line(user_line("\"<command-name>/init</command-name>\\n<command-message>init</command-message>\"", false));
        if (!p.sidechain && r_.chance(30))
            w.line(user_line("\"Caveat: The messages below were generated by the user while running local "
                             "commands. DO NOT respond to these messages.\"",
                             true));
        std::string prompt = r_.pick(kPrompts);
        // One prompt in ten is replaced by a 272-character one.
        if (r_.chance(10)) prompt = std::string(260, 'x') + " long prompt";
        t.first_prompt = prompt;
        // The content takes one of two shapes, a plain string or a list with one text block, with
        // equal chance.
        if (r_.chance(50))
            w.line(user_line("\"" + json_escape(prompt) + "\"", false));
        else
            w.line(user_line("[{\"type\":\"text\",\"text\":\"" + json_escape(prompt) + "\"}]", false));
        // Both titles are decided before the loop. The AI title still depends on the file growing
        // past six lines, so a small target can end without one.
        bool ai_title = !p.sidechain && r_.chance(40);
        bool custom_title = !p.sidechain && r_.chance(25);
        // Each round adds a whole turn, so the file ends somewhat past its target.
        while (w.bytes < p.target) {
            step();
            w.line(assistant_text());
            if (ai_title && w.lines > 6) {
                add_title(w, t, 2, "ai-title", "aiTitle", sentence(r_, 4));
                ai_title = false;
            }
            // Six rounds in ten add a tool call with its result; the other four kinds get one in
            // ten each.
            int kind = static_cast<int>(r_.below(10));
            if (kind < 6) {
                // The call and its result must carry the same id, so it is made here and passed to
                // both.
                std::string tool = "toolu_01" + hex(r_, 22);
                w.line(assistant_tool_use(tool));
                uint64_t left = p.target > w.bytes ? p.target - w.bytes : 0;
                size_t cap = p.target > (uint64_t{50} << 20) ? (256u << 10) : (48u << 10);
                // The output never asks for more than what is left to the target: with 5,000 bytes
                // left, len is at most 5,000. Otherwise it is 200 bytes plus a random part below
                // 48 KiB, or below 256 KiB for targets over 50 MiB.
                size_t len = static_cast<size_t>(std::min<uint64_t>(left, 200 + r_.below(cap)));
                w.line(tool_result(tool, len));
            } else if (kind == 6) {
                w.line(snapshot());
            } else if (kind == 7) {
                w.line(attachment());
            } else if (kind == 8) {
                w.line(queue_operation());
            } else {
                w.line(system_cost());
            }
        }
        // Written after the loop, so a custom title is the last line of its file.
        if (custom_title) add_title(w, t, 3, "custom-title", "customTitle", sentence(r_, 3));
        t.started_at = first_timestamp_;
        t.bytes = w.bytes;
        t.lines = w.lines;
        return t;
    }

private:
    // Moves the clock on by 1 to just under 61 seconds, so time never runs backwards within a
    // file.
    void step() { now_ms_ += 1000 + static_cast<int64_t>(r_.below(60000)); }

    // Opens a record and links it to the one before: the old parent_ is written, then the new id
    // becomes the parent of the next record and waits in pending_uuid_ for envelope_end. Each call
    // needs its envelope_end before the next begins. The text ends with a comma, so a member must
    // follow.
    std::string envelope_start() {
        std::string uuid = uuid4(r_);
        std::string s = "{\"parentUuid\":" + parent_ + ",\"isSidechain\":" + (plan_->sidechain ? "true" : "false") +
                        ",\"userType\":\"external\",\"cwd\":\"" + json_escape(plan_->cwd) + "\",\"sessionId\":\"" +
                        plan_->session + "\",\"version\":\"2.0.14\",\"gitBranch\":\"main\",";
        parent_ = "\"" + uuid + "\"";
        pending_uuid_ = uuid;
        return s;
    }
    std::string envelope_end() {
        // The first enveloped record fixes the start time of the transcript, in whole seconds.
        // Summaries and snapshots written earlier have no envelope and do not count.
        if (first_timestamp_.empty()) first_timestamp_ = format_timestamp(now_ms_ / 1000);
        return ",\"uuid\":\"" + pending_uuid_ + "\",\"timestamp\":\"" + iso_time_millis(now_ms_) + "\"}";
    }

    // content_json must be a complete JSON value, with its own quotes if it is a string, because
    // it is inserted unchanged. meta marks a line that is not the user's own prompt.
    std::string user_line(const std::string& content_json, bool meta) {
        step();
        std::string s = envelope_start();
        if (meta) s += "\"isMeta\":true,";
        s += "\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" + content_json + "}";
        return s + envelope_end();
    }

    std::string usage() {
        return "\"usage\":{\"input_tokens\":" + std::to_string(r_.below(50)) +
               ",\"cache_creation_input_tokens\":" + std::to_string(r_.below(20000)) +
               ",\"cache_read_input_tokens\":" + std::to_string(r_.below(90000)) +
               ",\"cache_creation\":{\"ephemeral_5m_input_tokens\":0,\"ephemeral_1h_input_tokens\":0}"
               ",\"output_tokens\":" + std::to_string(1 + r_.below(3000)) + ",\"service_tier\":\"standard\"}";
    }

    // Does not move the clock, so a tool call carries the same time as the assistant text before
    // it.
    std::string assistant(const std::string& content_json) {
        std::string s = envelope_start();
        s += "\"message\":{\"id\":\"msg_01" + hex(r_, 22) +
             "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5-20250929\",\"content\":" +
             content_json + ",\"stop_reason\":null,\"stop_sequence\":null," + usage() + "},\"requestId\":\"req_011" +
             hex(r_, 20) + "\",\"type\":\"assistant\"";
        // The digits are not padded, so a draw of 9 gives 0.09 and 1234 gives 0.01234.
        if (r_.chance(20)) s += ",\"costUSD\":0.0" + std::to_string(r_.below(9999)) + ",\"durationMs\":" +
                               std::to_string(r_.below(40000));
        return s + envelope_end();
    }

    std::string assistant_text() {
        std::string text;
        int n = 1 + static_cast<int>(r_.below(6));
        for (int i = 0; i < n; ++i) text += sentence(r_, 6 + static_cast<int>(r_.below(14))) + " ";
        return assistant("[{\"type\":\"text\",\"text\":\"" + json_escape(text) + "\"}]");
    }

    std::string assistant_tool_use(const std::string& tool) {
        return assistant("[{\"type\":\"tool_use\",\"id\":\"" + tool +
                         "\",\"name\":\"Bash\",\"input\":{\"command\":\"npm test -- --runInBand\",\"description\":"
                         "\"Run the tests\"}}]");
    }

    std::string tool_result(const std::string& tool, size_t len) {
        step();
        // The slice is written twice, in the message and in toolUseResult, so each copy gets half:
        // len 1000 means up to 500 bytes in each place.
        std::string_view out = blob_slice(r_, blob_, len / 2);
        std::string content = "[{\"tool_use_id\":\"" + tool + "\",\"type\":\"tool_result\",\"content\":\"";
        content += out;
        content += "\",\"is_error\":false}]";
        std::string s = user_line(content, false);
        // Claude Code repeats the output beside the message; put it in before the closing brace.
        s.pop_back();
        s += ",\"toolUseResult\":{\"stdout\":\"";
        s += out;
        s += "\",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}}";
        return s;
    }

    // Has no envelope, so it stays outside the parent chain and leaves the clock alone. The same
    // id appears as both messageId members.
    std::string snapshot() {
        std::string id = uuid4(r_);
        return "{\"type\":\"file-history-snapshot\",\"messageId\":\"" + id + "\",\"snapshot\":{\"messageId\":\"" + id +
               "\",\"trackedFileBackups\":{\"src/app.ts\":{\"backupFileName\":\"" + hex(r_, 16) +
               "@v2\",\"version\":2,\"backupTime\":\"" + iso_time_millis(now_ms_) + "\"}},\"timestamp\":\"" +
               iso_time_millis(now_ms_) + "\"},\"isSnapshotUpdate\":" + (r_.chance(50) ? "true" : "false") + "}";
    }

    std::string attachment() {
        step();
        std::string s = envelope_start();
        s += "\"type\":\"attachment\",\"attachment\":{\"type\":\"file\",\"filename\":\"src/config.json\",\"content\":\"";
        // The slice is already escaped and goes in as it is; escaping it again would double the
        // backslashes.
        s += blob_slice(r_, blob_, 300 + r_.below(3000));
        s += "\"}";
        return s + envelope_end();
    }

    std::string queue_operation() {
        return "{\"type\":\"queue-operation\",\"operation\":\"" + std::string(r_.chance(50) ? "enqueue" : "dequeue") +
               "\",\"timestamp\":\"" + iso_time_millis(now_ms_) + "\",\"content\":\"" + json_escape(sentence(r_, 5)) +
               "\",\"sessionId\":\"" + plan_->session + "\"}";
    }

    std::string system_cost() {
        step();
        std::string s = envelope_start();
        s += "\"type\":\"system\",\"subtype\":\"turn_duration\",\"content\":\"\",\"level\":\"info\",\"costUSD\":0." +
             std::to_string(r_.below(99999)) + ",\"durationMs\":" + std::to_string(r_.below(90000));
        return s + envelope_end();
    }

    // Records the title together with its place in the file. The counters must be read before the
    // line is written: they then give its zero-based line number and byte offset, so a title that
    // opens the file has 0 and 0.
    void add_title(Writer& w, GeneratedTranscript& t, int priority, const char* type, const char* member,
                   const std::string& text) {
        t.titles.push_back({priority, text, w.lines, w.bytes});
        w.line(std::string("{\"type\":\"") + type + "\",\"" + member + "\":\"" + json_escape(text) +
               "\",\"sessionId\":\"" + plan_->session + "\"}");
    }

    Rng& r_;
    const std::string& blob_;
    const TranscriptPlan* plan_ = nullptr;
    int64_t now_ms_ = 0;
    std::string parent_;
    std::string pending_uuid_;
    std::string first_timestamp_;
};

// Creates missing parent folders and replaces an existing file. The memory folders come into being
// through this call.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + p.string());
    f << text;
}

// One memory file in one of the front-matter forms Claude Code and people write.
GeneratedMemoryFile write_memory_file(Rng& r, const fs::path& folder, const std::string& slug, int variant,
                                      int64_t time_ms) {
    // Drawn for every variant, even those that set the type to "project" later, so the draws that
    // follow stay in step.
    std::string type = r.pick(kTypes);
    std::string name = slug;
    std::string description = sentence(r, 8);
    std::string body;
    int paragraphs = 1 + static_cast<int>(r.below(4));
    for (int i = 0; i < paragraphs; ++i) body += sentence(r, 10 + static_cast<int>(r.below(30))) + "\n\n";
    std::string text;
    // The caller passes a running number, so eight files in a row cover all eight forms. The
    // returned name and type are the values recorded for the file, which can differ from its
    // literal text.
    switch (variant % 8) {
        case 0:
            text = "---\nname: " + name + "\ndescription: " + description + "\ntype: " + type + "\n---\n\n" + body;
            break;
        case 1:
            text = "---\nname: " + name + "\ndescription: " + description + "\ntype: " + type +
                   "\noriginSessionId: " + uuid4(r) + "\nmodified: " + iso_time_millis(time_ms) + "\n---\n\n" + body;
            break;
        case 2:
            // The description contains a colon followed by a space, which needs the quotes, and
            // the type sits one level down under metadata.
            text = "---\nname: " + name + "\ndescription: \"" + description + " See: the wiki\"\nmetadata:\n  type: " +
                   type + "\n  originSessionId: " + uuid4(r) + "\n---\n\n" + body;
            break;
        case 3:
            // The recorded name has plain quotes, while the file holds them escaped with
            // backslashes.
            name = slug + " \"quoted\"";
            text = "---\nname: \"" + slug + " \\\"quoted\\\"\"\ndescription: '" + description + "'\ntype: " + type +
                   "\n---\n\n" + body;
            break;
        case 4: {
            // Starts with a UTF-8 byte order mark and ends its lines with CR LF; the loop below
            // converts the body to match.
            text = "\xEF\xBB\xBF---\r\nname: " + name + "\r\ndescription: " + description + "\r\ntype: " + type +
                   "\r\n---\r\n\r\n";
            for (char c : body) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
            break;
        }
        case 5:
            type = "project";
            // There is no front matter here, only a heading, and the type is recorded as
            // "project".
            text = "# " + slug + "\n\n" + body;
            break;
        case 6:
            // The front matter has a blank line and a comment before its first key, and closes
            // with five dashes instead of three.
            text = "---\n\n# kept by hand\nname: " + name + "\ndescription: " + description + "\ntype: " + type +
                   "\n-----\n" + body;
            break;
        default:
            type = "project";
            // The file says "User" with a capital and gives a date that is not a timestamp; the
            // recorded type is "project".
            text = "---\nname: " + name + "\ndescription: " + description + "\ntype: User\nmodified: yesterday\n---\n" +
                   body;
            break;
    }
    fs::path p = folder / (slug + ".md");
    write_text(p, text);
    return {p, name, type};
}

}  // namespace

ClaudeGenResult generate_claude_folder(const fs::path& claude_dir, const ClaudeGenOptions& o) {
    Rng r{o.seed * 0x2545F4914F6CDD1DULL + 7};
    ClaudeGenResult res;
    fs::path projects = claude_dir / "projects";
    fs::create_directories(projects);
    const std::string blob = make_blob(r, size_t{1} << 20);
    const int64_t base_ms = 1740787200000LL;  // 2025-03-01

    // Project folders: realistic working directories, no two with the same folder name.
    std::set<std::string> used;
    std::vector<size_t> real;
    // i also advances when a folder name is already taken, so the loop runs until enough distinct
    // folders exist. After the 24 names are used up a number is added: i = 24 gives "web-app-2".
    for (int i = 0; static_cast<int>(real.size()) < o.projects; ++i) {
        std::string name = kProjectNames[static_cast<size_t>(i) % kProjectNames.size()];
        if (i >= static_cast<int>(kProjectNames.size())) name += "-" + std::to_string(i / kProjectNames.size() + 1);
        std::string cwd = o.home + (r.chance(20) ? "/work/" : "/code/") + name + r.pick(kSubfolders);
        std::string enc = encode_project_dir(cwd);
        // The check is on the encoded name, because two different working directories can encode
        // to the same folder.
        if (!used.insert(enc).second) continue;
        // Keeps positions, not pointers, since folders still grows and may move its elements.
        real.push_back(res.folders.size());
        res.folders.push_back({projects / enc, cwd, false});
    }
    const std::vector<std::string> scratch_roots = {"/private/tmp/claude-", "/tmp/scratch-",
                                                    "/private/var/folders/x7/k2j4h5g6/T/tmp."};
    for (int i = 0; i < o.scratch_folders; ++i) {
        std::string cwd = scratch_roots[static_cast<size_t>(i) % scratch_roots.size()] + hex(r, 6);
        res.folders.push_back({projects / encode_project_dir(cwd), cwd, true});
    }
    // This must come before any transcript is written, because Writer does not create folders.
    for (auto& f : res.folders) fs::create_directories(f.dir);

    // Transcript sizes: a few large ones, the rest log-uniform between 2 KB and 4 MB,
    // scaled to the requested total.
    std::vector<uint64_t> sizes;
    int small = std::max(0, o.transcripts - o.large_transcripts);
    std::vector<double> raw;
    double sum = 0;
    for (int i = 0; i < small; ++i) {
        // Draws evenly on a logarithmic scale: 0 gives 2,000 bytes and 0.5 about 89,000, the
        // geometric middle, so small files are far more common than large ones.
        double v = std::exp(std::log(2e3) + r.unit() * (std::log(4e6) - std::log(2e3)));
        raw.push_back(v);
        sum += v;
    }
    // Each file gets its share of small_total_bytes, a raw size of 1 % of the sum becoming 1 % of
    // the total. The floor of 1,500 bytes can push the real total above the request.
    for (double v : raw)
        sizes.push_back(std::max<uint64_t>(1500, static_cast<uint64_t>(v * static_cast<double>(o.small_total_bytes) / sum)));
    for (int i = 0; i < o.large_transcripts; ++i) sizes.push_back(o.large_bytes);
    // Mix the large ones in among the others.
    for (size_t i = sizes.size(); i > 1; --i) std::swap(sizes[i - 1], sizes[r.below(i)]);

    TranscriptMaker maker(r, blob);
    // The first transcripts go one to each project folder. After that the product of two draws
    // leans towards 0, so about 60 % of the picks fall in the first quarter of the folders.
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Every folder has a chat (Claude Code makes the folder for one); busy projects get most.
        size_t pick = i < real.size() ? real[i]
                                      : real[std::min(real.size() - 1, static_cast<size_t>(r.unit() * r.unit() *
                                                                                         static_cast<double>(real.size())))];
        const GeneratedFolder& f = res.folders[pick];
        TranscriptPlan plan;
        plan.session = uuid4(r);
        plan.cwd = f.cwd;
        plan.target = sizes[i];
        plan.sidechain = r.chance(3);
        // Spreads the starts over 200 days. That is 17,280,000,000 milliseconds, too many for 32
        // bits, hence the ULL suffixes.
        plan.start_ms = base_ms + static_cast<int64_t>(r.below(200ULL * 86400000ULL));
        auto t = maker.write(f.dir / (plan.session + ".jsonl"), plan);
        res.transcript_bytes += t.bytes;
        res.transcripts.push_back(std::move(t));
    }
    // Files the import passes over: chats under scratch locations, non-session names,
    // a session's own folder with its sub-agents.
    for (const auto& f : res.folders) {
        if (f.scratch) {
            // The returned record is dropped, so scratch chats appear neither in transcripts nor
            // in transcript_bytes; the chat and the note count only as skipped files.
            TranscriptPlan plan{uuid4(r), f.cwd, 4000, false, base_ms};
            maker.write(f.dir / (plan.session + ".jsonl"), plan);
            write_text(f.dir / "memory" / "scratch-note.md", "---\nname: scratch\n---\nnot imported\n");
            res.skipped_files += 2;
        }
    }
    if (!real.empty()) {
        const auto& f = res.folders[real[0]];
        write_text(f.dir / "notes.jsonl", "{\"type\":\"user\",\"message\":{\"content\":\"not a chat\"}}\n");
        TranscriptPlan plan{uuid4(r), f.cwd, 3000, true, base_ms};
        // The sub-agent file lies two levels below the project folder, and these levels must exist
        // before the Writer opens it.
        fs::create_directories(f.dir / plan.session / "subagents");
        maker.write(f.dir / plan.session / "subagents" / "agent-1.jsonl", plan);
        res.skipped_files += 2;
    }

    // Memory files, spread over the busier project folders, each folder with its index.
    std::set<fs::path> memory_dirs;
    for (int i = 0; i < o.memory_files; ++i) {
        size_t pick = real[std::min(real.size() - 1, static_cast<size_t>(r.unit() * r.unit() * static_cast<double>(real.size())))];
        fs::path dir = res.folders[pick].dir / "memory";
        // The running number keeps slugs distinct, so no memory file overwrites another when a
        // topic is drawn again.
        std::string slug = r.pick(kTopics) + "-" + std::to_string(i);
        res.memory_files.push_back(write_memory_file(r, dir, slug, i, base_ms + static_cast<int64_t>(i) * 3600000));
        // Only the first memory file of a folder creates the index, which therefore lists that one
        // file.
        if (memory_dirs.insert(dir).second) {
            write_text(dir / "MEMORY.md", "# Memory index\n\n- [" + slug + "](" + slug + ".md)\n");
            ++res.skipped_files;
            // True for the first, fourth, seventh folder and so on. The extra file has its
            // extension in capitals and, like the index, is counted as skipped.
            if (memory_dirs.size() % 3 == 1) {
                write_text(dir / "OLD-NOTES.MD", "---\nname: shouting\n---\nnot imported\n");
                ++res.skipped_files;
            }
        }
    }
    return res;
}

}  // namespace noverra::bench
