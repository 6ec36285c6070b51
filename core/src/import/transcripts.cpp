// Claude Code's transcripts become chats. Only a bounded part of a transcript
// is read, and most of its lines are passed over without being parsed: they
// are tool output, file snapshots and the like, often megabytes each.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "import/internal.hpp"
#include "noverra/chats.hpp"
#include "noverra/import.hpp"
#include "noverra/text.hpp"
#include "usage/dates.hpp"

namespace noverra {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t TITLE_CHARS = 120;
constexpr size_t PROMPT_CHARS = 200;

// An escaped or oddly spaced form of the needle is not found; the callers use this only to decide
// whether a line is worth parsing, and has_letter_escape covers the escaped names.
bool contains(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// The value of one hex digit in either case ("c" and "C" both give 12), or -1, which
// has_letter_escape takes as a broken escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when the line holds a \u escape of an ASCII letter or "-". Without one,
// a member name or a string value made of those characters appears in the
// line exactly as written, so a plain text search can rule a line out.
bool has_letter_escape(std::string_view line) {
    // Letters and "-" are all below U+0080, so their escapes all start "\u00".
    size_t at = 0;
    for (;;) {
        const void* hit = ::memmem(line.data() + at, line.size() - at, "\\u00", 4);
        if (!hit) return false;
        at = static_cast<size_t>(static_cast<const char*>(hit) - line.data());
        if (at + 6 <= line.size()) {
            int v = 0;
            bool ok = true;
            for (size_t k = at + 2; k < at + 6; ++k) {
                int h = hex_value(line[k]);
                if (h < 0) ok = false;
                v = v * 16 + h;
            }
            if (ok && ((v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z') || v == '-')) return true;
        }
        at += 2;
    }
}

// Where the last character of a cut text starts: it may be incomplete.
size_t last_char_start(std::string_view s) {
    // Steps back over continuation bytes (10xxxxxx) to a lead byte, four bytes at most, the
    // longest UTF-8 sequence. For "ab" followed by E2 82, the first two bytes of a three-byte
    // character, the result is 2. A complete last character is left out too: "abc" also gives 2.
    size_t k = s.size();
    while (k > 0 && s.size() - k < 4) {
        --k;
        if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) break;
    }
    return k;
}

// The quoted "summary" is a type of its own; -title" with its closing quote matches both
// "ai-title" and "custom-title". A hit in ordinary text only costs a parse, since transcript_title
// looks at the real type. A title type added there must be matched here too, or its lines are
// passed over.
bool may_hold_title(std::string_view line) { return contains(line, "\"summary\"") || contains(line, "-title\""); }

// Null when obj is not an object or lacks the key, so look-ups can be chained without type checks.
// The pointer leads into obj and is good only while obj lives unchanged.
const json* member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const json& obj, const char* key) {
    const json* v = member(obj, key);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

bool true_member(const json& obj, const char* key) {
    const json* v = member(obj, key);
    return v && v->is_boolean() && v->get<bool>();
}

// The text a user line offers as its prompt, before any checks.
const std::string* prompt_text(const json& line) {
    const json* message = member(line, "message");
    if (!message) return nullptr;
    const json* content = member(*message, "content");
    if (!content) return nullptr;
    if (content->is_string()) return content->get_ptr<const std::string*>();
    if (!content->is_array()) return nullptr;
    // The first block of type "text" settles it: blocks of other types before it are passed over,
    // and if its own text is missing or not a string the result is null, without trying later
    // blocks.
    for (const auto& block : *content) {
        if (!block.is_object()) continue;
        const std::string* type = string_member(block, "type");
        if (!type || *type != "text") continue;
        return string_member(block, "text");
    }
    return nullptr;
}

// Keeps the best title offered so far. An equal priority replaces the earlier one, so the last
// title of the highest kind wins: of priorities 1, 3, 2 offered in turn the 3 stays, and another 3
// after them takes its place.
struct TitlePick {
    std::optional<std::string> text;
    int priority = 0;
    void offer(const json& line) {
        auto candidate = transcript_title(line);
        if (!candidate) return;
        if (text && priority > candidate->second) return;
        text = std::move(candidate->first);
        priority = candidate->second;
    }
};

// Reads exactly n digits at `at`, with no sign or blank allowed. On failure `out` may hold a
// partial value, so callers must give up then. The widest field here has four digits, far from
// overflowing an int.
bool parse_digits(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

// Seconds in UTC, with any fraction dropped. "2024-03-01T01:30:00+02:00" gives the time of
// 2024-02-29 23:30:00 UTC: the fields are counted as they stand, then the offset of 7200 is taken
// off.
std::optional<int64_t> parse_rfc3339(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The length test comes before the first direct index: with 19 characters ensured, the
    // separators at 4, 7, 10, 13 and 16 can be read without further checks.
    if (!parse_digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !parse_digits(s, 5, 2, month) ||
        s[7] != '-' || !parse_digits(s, 8, 2, day))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!parse_digits(s, 11, 2, hour) || s[13] != ':' || !parse_digits(s, 14, 2, minute) || s[16] != ':' ||
        !parse_digits(s, 17, 2, second))
        return std::nullopt;
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return std::nullopt;
    }
    // A time without a zone is refused, because it names no definite moment.
    if (i >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        // parse_digits has already shown that i + 2 is inside the text, so only i + 3, the colon,
        // needs its own bounds check.
        if (!parse_digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !parse_digits(s, i + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        // The offset carries the sign of the zone and is subtracted at the end: "-05:30" gives
        // -19800, which adds five and a half hours to reach UTC.
        offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    static const int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // February gets its 29th day only in leap years: 2000 and 2024 have it, 1900 does not.
    int max_day = days_in_month[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day > max_day || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // A leap second counts as the second before it.
    if (second == 60) second = 59;
    int64_t days = usage_dates::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

// The title a line carries and its priority, which TitlePick compares: "custom-title" beats
// "ai-title", which beats "summary".
std::optional<std::pair<std::string, int>> transcript_title(const json& line) {
    const std::string* type = string_member(line, "type");
    if (!type) return std::nullopt;
    const char* own;
    int priority;
    if (*type == "summary") {
        own = "summary";
        priority = 1;
    } else if (*type == "ai-title") {
        own = "aiTitle";
        priority = 2;
    } else if (*type == "custom-title") {
        own = "customTitle";
        priority = 3;
    } else {
        return std::nullopt;
    }
    // "title" stands in only when the type's own member is absent. An own member that is there but
    // not a string yields no title.
    const json* v = member(line, own);
    if (!v) v = member(line, "title");
    if (!v || !v->is_string()) return std::nullopt;
    std::string trimmed = trim_unicode(v->get<std::string>());
    if (trimmed.empty()) return std::nullopt;
    return std::make_pair(clip_first_line(trimmed, TITLE_CHARS), priority);
}

namespace import_detail {

// Collects start time, folder, first prompt and title from the first HEAD_LINES lines, then
// further titles from the end of a large file. None means there is no chat to store: the file
// cannot be read, is a side chain, or has neither prompt nor title. The scratch buffers are
// overwritten by each call, so two calls must not use one scratch at the same time.
std::optional<TranscriptInfo> parse_transcript(const fs::path& path, TranscriptScratch& scratch) {
    LineReader& reader = scratch.reader;
    if (!reader.reopen(path)) return std::nullopt;
    uint64_t size = reader.file_size();
    TranscriptInfo info;
    TitlePick title;
    bool parsed_any = false;
    for (size_t n = 0; n < HEAD_LINES; ++n) {
        if (reader.next() != LineReader::Next::line) break;
        std::string_view line = reader.line();
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A cut line cannot be parsed; what was kept of it still has to be text.
        if (reader.truncated()) {
            // The cut may fall inside a character, so the last one is left out of the check. Text
            // that is invalid before it ends the reading of the head, as it does for a whole line
            // below; what was found so far is kept.
            if (!is_valid_utf8(line.substr(0, last_char_start(line)))) break;
            continue;
        }
        if (!is_valid_utf8(line)) break;
        // Lines are parsed until one succeeds, as the side chain test needs it. After that each
        // search drops out once its field is found, while titles are looked for to the end because
        // a later one may win.
        bool want = !parsed_any || may_hold_title(line) || (!info.started_at && contains(line, "\"timestamp\"")) ||
                    (!info.cwd && contains(line, "\"cwd\"")) || (!info.first_prompt && contains(line, "\"user\"")) ||
                    has_letter_escape(line);
        if (!want) continue;
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        if (!parsed_any) {
            parsed_any = true;
            // Only the first line that parses is asked; if it is marked as a side chain, the whole
            // file yields no chat.
            if (true_member(j, "isSidechain")) return std::nullopt;
        }
        if (!info.started_at) {
            // A timestamp that does not parse leaves the field open for a later line. A good one
            // is written anew in the store's own form, since the upsert compares start times with
            // MIN.
            if (const std::string* ts = string_member(j, "timestamp"))
                if (auto secs = parse_rfc3339(*ts)) info.started_at = format_timestamp(*secs);
        }
        if (!info.cwd) {
            if (const std::string* cwd = string_member(j, "cwd")) info.cwd = *cwd;
        }
        if (!info.first_prompt) {
            const std::string* type = string_member(j, "type");
            // Meta lines, and texts that are blank or begin with "<" or "Caveat:", do not count as
            // a prompt; the search goes on with the next user line.
            if (type && *type == "user" && !true_member(j, "isMeta")) {
                if (const std::string* text = prompt_text(j)) {
                    std::string t = trim_unicode(*text);
                    if (!t.empty() && t.front() != '<' && t.rfind("Caveat:", 0) != 0)
                        info.first_prompt = clip_first_line(t, PROMPT_CHARS);
                }
            }
        }
        title.offer(j);
    }
    // The tail may overlap the head. Titles offered twice do no harm: the tail runs to the end of
    // the file, so the last title of the highest priority still comes out on top.
    if (size > TAIL_BYTES) {
        if (!read_file_tail_into(path, TAIL_BYTES, scratch.tail)) return std::nullopt;
        // Split before decoding: a line feed is never part of a longer sequence and
        // replacing invalid bytes never makes or breaks an ASCII marker, so only
        // the lines that may hold a title need decoding.
        std::string_view rest = scratch.tail;
        size_t first_nl = rest.find('\n');
        // The tail starts at an arbitrary byte, so what precedes its first line feed is taken as
        // the rest of a cut line and dropped. With no line feed at all nothing is left to search.
        rest = first_nl == std::string_view::npos ? std::string_view() : rest.substr(first_nl + 1);
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (!may_hold_title(line)) continue;
            // The parser rejects invalid UTF-8, hence the decoding first. A last line still being
            // written fails to parse and is ignored.
            json j = json::parse(utf8_lossy(line), nullptr, false);
            if (!j.is_discarded()) title.offer(j);
        }
    }
    if (!info.first_prompt && !title.text) return std::nullopt;
    info.title = std::move(title.text);
    return info;
}

}  // namespace import_detail

std::optional<TranscriptInfo> parse_transcript(const fs::path& path) {
    import_detail::TranscriptScratch scratch;
    return import_detail::parse_transcript(path, scratch);
}

// Must give the same text as the entries of list_transcripts, so it also uses the metadata of a
// link itself, not of its target. The name is left empty because the mark is made of size and time
// alone.
std::optional<std::string> transcript_mark(const fs::path& path) {
    struct stat sb{};
    if (::lstat(path.c_str(), &sb) != 0) return std::nullopt;
    char buf[48];
    return std::string(import_detail::TranscriptEntry{{}, static_cast<uint64_t>(sb.st_size),
                                                      static_cast<int64_t>(sb.st_mtim.tv_sec)}
                           .mark_text(buf));
}

namespace import_detail {

namespace {

Result<RunState::Marks> read_marks(Database& db) {
    RunState::Marks marks;
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT id, transcript_mark FROM sessions WHERE transcript_mark IS NOT NULL"));
    sqlite3_stmt* h = st.handle();
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        // A mark that is not text equals no file's mark: such a chat is read again.
        if (sqlite3_column_type(h, 0) != SQLITE_TEXT || sqlite3_column_type(h, 1) != SQLITE_TEXT) continue;
        // The text is fetched before its byte count, the order SQLite advises, and both pointers
        // hold only until the next step, so the entry is built within this turn of the loop.
        const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(h, 0));
        size_t id_size = static_cast<size_t>(sqlite3_column_bytes(h, 0));
        const auto* mark = reinterpret_cast<const char*>(sqlite3_column_text(h, 1));
        size_t mark_size = static_cast<size_t>(sqlite3_column_bytes(h, 1));
        marks.emplace(std::piecewise_construct, std::forward_as_tuple(id, id_size),
                      std::forward_as_tuple(mark, mark_size));
    }
    return marks;
}

}  // namespace

std::vector<TranscriptEntry> list_transcripts(const fs::path& folder) {
    std::vector<TranscriptEntry> out;
    DirListing listing(folder);
    DirListing::Entry e;
    while (listing.next(e)) {
        const std::string& name = e.name;
        if (!has_jsonl_extension(name)) continue;
        // Drops the six characters of ".jsonl"; the rest must be a UUID, so a file such as
        // "notes.jsonl" is passed over.
        std::string_view stem = std::string_view(name).substr(0, name.size() - 6);
        if (!is_valid_utf8(stem) || !is_uuid_text(stem)) continue;
        struct stat sb{};
        // A file that vanished since the listing is simply left out.
        if (::fstatat(listing.fd(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back({name, static_cast<uint64_t>(sb.st_size), static_cast<int64_t>(sb.st_mtim.tv_sec)});
    }
    return out;
}

// Size and modification time as "5321:1700000000". The largest size takes 20 digits and the
// largest time 19, so with the colon 40 of the 48 bytes suffice. The result points into buf, has
// no closing zero byte, and must not outlive buf.
std::string_view TranscriptEntry::mark_text(char (&buf)[48]) const {
    char* end = std::to_chars(buf, buf + 20, size).ptr;
    *end++ = ':';
    end = std::to_chars(end, buf + sizeof buf, mtime < 0 ? 0 : mtime).ptr;
    return std::string_view(buf, static_cast<size_t>(end - buf));
}

// Returns how many chats were written, new or changed, not how many the folder holds. Marks, the
// prepared upsert and the scratch buffers live in `run` and serve all folders of one import.
Result<uint64_t> import_transcripts(Database& db, int64_t project_id, const fs::path& folder,
                                    const std::vector<TranscriptEntry>& candidates, RunState& run) {
    if (candidates.empty()) return uint64_t{0};

    // Most transcripts are unchanged: their marks are compared with the stored
    // ones, read for the whole run at once instead of one lookup per file.
    if (!run.marks) {
        NV_TRY_ASSIGN(auto marks, read_marks(db));
        run.marks = std::move(marks);
    }

    uint64_t count = 0;
    for (const auto& c : candidates) {
        char buf[48];
        std::string_view mark = c.mark_text(buf);
        auto found = run.marks->find(c.id());
        // The marks are also updated after each write below, so the same id with the same mark in
        // a later folder of this run is passed over as well.
        if (found != run.marks->end() && found->second == mark) continue;
        fs::path path = folder / c.name;
        auto info = parse_transcript(path, run.scratch);
        // Nothing is stored, the mark included, so the file is read again at the next import. A
        // chat stored earlier under this id stays as it is.
        if (!info) continue;
        if (!run.upsert_chat) {
            // On a known chat the project, first prompt and folder stay as first stored, while a
            // new title replaces the old one unless the transcript yielded none. The start can
            // only move earlier and the last activity later. COALESCE to '' is needed because
            // SQLite's MAX of two values is NULL when either is.
            NV_TRY_ASSIGN(Statement st, db.prepare(
                "INSERT INTO sessions (id, project_id, started_at, title, first_prompt, cwd, last_active_at,\n"
                "                transcript_path, transcript_mark)\n"
                "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
                "             ON CONFLICT(id) DO UPDATE SET\n"
                "                project_id = COALESCE(sessions.project_id, excluded.project_id),\n"
                "                started_at = MIN(sessions.started_at, excluded.started_at),\n"
                "                title = COALESCE(excluded.title, sessions.title),\n"
                "                first_prompt = COALESCE(sessions.first_prompt, excluded.first_prompt),\n"
                "                cwd = COALESCE(sessions.cwd, excluded.cwd),\n"
                "                last_active_at = MAX(COALESCE(sessions.last_active_at, ''), excluded.last_active_at),\n"
                "                transcript_path = excluded.transcript_path,\n"
                "                transcript_mark = excluded.transcript_mark"));
            run.upsert_chat = std::move(st);
        }
        std::string last_active = format_timestamp(c.mtime);
        std::string started = info->started_at ? *info->started_at : last_active;
        Statement& upsert = *run.upsert_chat;
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        upsert.reset();
        // The mark comes from the listing, before the file was read. If the transcript grows in
        // between, the older mark is stored, differs at the next import, and the chat is read
        // again.
        NV_TRY(upsert.bind_all(c.id(), project_id, started, info->title, info->first_prompt, info->cwd, last_active,
                               path_text(path), mark));
        NV_TRY(upsert.run());
        (*run.marks)[std::string(c.id())] = std::string(mark);
        ++count;
    }
    return count;
}

}  // namespace import_detail

// For a single folder on its own: its RunState is fresh, so the marks are read and the upsert
// prepared just for this call.
Result<uint64_t> import_transcripts(Database& db, int64_t project_id, const fs::path& folder) {
    import_detail::RunState run;
    return import_detail::import_transcripts(db, project_id, folder, import_detail::list_transcripts(folder), run);
}

}  // namespace noverra
