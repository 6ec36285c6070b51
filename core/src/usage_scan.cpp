/*
 * Walks a projects folder and keeps token-usage totals per day and model in the database for the
 * transcripts it finds. scan_usage lists project folders, drops scratch ones, and hands each
 * transcript to scan_file, which compares a size-and-time mark with the stored one. Only a
 * transcript whose mark differs is read: its lines go through a FileReducer, which keeps one
 * record per answer, and store_file then replaces the rows and the mark in one transaction. The
 * prepared statements are shared by the whole scan, so each is reset before it is bound again.
 */
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <map>
#include <unordered_map>

#include "noverra/db.hpp"
#include "noverra/import.hpp"
#include "noverra/text.hpp"
#include "noverra/usage.hpp"

namespace noverra {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Folders and files

// Folder names that Claude Code gives to temporary and scratch working directories.
bool is_scratch_folder_name(std::string_view name) {
    // These must open the name: "-tmp-build" matches, while "-home-tmp-build" does not. The
    // fragments in the second loop may stand anywhere, since a home folder comes before them.
    for (std::string_view prefix : {"-private-tmp-", "-tmp-", "-var-folders-", "-private-var-folders-"})
        if (name.substr(0, prefix.size()) == prefix) return true;
    for (std::string_view part : {"-Library-Application-Support-Claude-scratch-workspaces-", "-AppData-Local-Temp-",
                                  "-AppData-Roaming-Claude-scratch-workspaces-"})
        if (name.find(part) != std::string_view::npos) return true;
    return false;
}

// stat follows symbolic links, so a link to a folder counts as one. A path that cannot be read
// counts as no folder.
bool is_folder(const fs::path& p) {
    struct stat sb {};
    return ::stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Entries of a folder in listing order; an unlistable folder gives none, and
// entries that cannot be read end the listing there.
std::vector<fs::directory_entry> list_folder(const fs::path& dir) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(*it);
    }
    return out;
}

struct Transcript {
    fs::path path;
    std::string session_id;
    bool is_sub = false;
};

// ---------------------------------------------------------------------------
// Time

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    y -= m <= 2;
    // Rounds towards minus infinity for negative years, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year with 1 March as 0; 1 January gives (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years hold 146097 days. The last term makes 1970-01-01 day 0: era 4 gives 584388, doe is
    // 135080, and together they are 719468.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Gives -1 when the text is too short or holds anything but digits, signs included, so callers
// need only one range test.
int digits(std::string_view s, size_t at, size_t n) {
    if (at + n > s.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Unix seconds of an RFC 3339 date and time ("T", "t" or a space between date and
// time; optional fraction; "Z", "z" or a numeric offset), or none.
std::optional<int64_t> parse_rfc3339(std::string_view s) {
    int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    // Must come before the separator tests: a valid second proves that the text has at least 19
    // characters, so the fixed positions below are in range.
    if (year < 0 || month < 1 || day < 1 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month > 12) return std::nullopt;
    int max_day = month_days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    // A leap second (60) is the last second of its minute.
    if (day > max_day || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        // A point needs at least one digit after it. The fraction is checked but dropped, so times
        // are cut to whole seconds.
        if (i == start) return std::nullopt;
    }
    // A time without a zone is refused, as it names no definite instant.
    if (i >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
        // A valid om means the text reaches at least i + 6, so reading the colon at i + 3 stays in
        // bounds.
        if (oh < 0 || om < 0 || s[i + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
        // The offset is subtracted at the end: 00:30 at +02:00 gives 7200, hence 22:30 UTC on the
        // day before.
        offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    if (second == 60) second = 59;
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second - offset;
}

// The local calendar day of a Unix time as YYYY-MM-DD.
std::optional<std::string> local_day(int64_t unix_seconds) {
    time_t t = static_cast<time_t>(unix_seconds);
    tm local{};
    // Relies on the tzset call at the start of scan_usage, as localtime_r itself need not reread
    // the zone.
    if (!localtime_r(&t, &local)) return std::nullopt;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return std::string(buf);
}

// ---------------------------------------------------------------------------
// One transcript file

struct Answer {
    std::string day;
    // Index into the reducer's models_, so the name is not stored again for every answer.
    uint32_t model = 0;
    // In order: input, output, cache write, cache read. Slot 1 decides which line of an answer is
    // kept.
    uint64_t counts[4] = {0, 0, 0, 0};
};

// Here calls counts distinct answers, not transcript lines.
struct DayModelSums {
    uint64_t counts[4] = {0, 0, 0, 0};
    uint64_t calls = 0;
};

// Tests against the room left above b, because a + b itself could wrap round to a small number.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Made afresh for each transcript: line() is called for its lines in file order, then sums() once.
// Answers with the same id in two transcripts are therefore not merged.
class FileReducer {
public:
    void line(std::string_view text, uint64_t index) {
        if (!parse_usage_line(text, line_)) return;
        auto instant = parse_rfc3339(line_.timestamp);
        if (!instant) return;
        auto day = local_day(*instant);
        if (!day) return;

        // A line without an id gets a key from its position, such as "line:7", so it counts as an
        // answer of its own.
        std::string key = line_.id ? std::move(*line_.id) : "line:" + std::to_string(index);
        auto it = answers_.find(key);
        // Lines of one answer replace each other and are not added up. Outputs of 10, 40 and 25
        // leave the line with 40; on a tie the later line wins.
        if (it != answers_.end() && it->second.counts[1] > line_.output) return;
        Answer a;
        a.day = std::move(*day);
        a.model = model_index(line_.model);
        a.counts[0] = line_.input;
        a.counts[1] = line_.output;
        a.counts[2] = line_.cache_write;
        a.counts[3] = line_.cache_read;
        if (it != answers_.end())
            it->second = std::move(a);
        else
            answers_.emplace(std::move(key), std::move(a));
    }

    // One row per (day, model).
    std::map<std::pair<std::string, std::string>, DayModelSums> sums() const {
        // Answers are grouped again here because the day and model of an answer can change until
        // its last line is read.
        std::map<std::pair<std::string, std::string>, DayModelSums> out;
        for (const auto& [key, a] : answers_) {
            DayModelSums& s = out[{a.day, models_[a.model]}];
            for (int i = 0; i < 4; ++i) s.counts[i] = saturating_add(s.counts[i], a.counts[i]);
            s.calls += 1;
        }
        return out;
    }

private:
    uint32_t model_index(std::string_view model) {
        // Names are only ever appended, so an index already held by an answer stays valid.
        for (size_t i = 0; i < models_.size(); ++i)
            if (models_[i] == model) return static_cast<uint32_t>(i);
        models_.emplace_back(model);
        return static_cast<uint32_t>(models_.size() - 1);
    }

    UsageLine line_;
    std::unordered_map<std::string, Answer, StringHash, std::equal_to<>> answers_;
    std::vector<std::string> models_;
};

// Caps a total too large for a signed column value, which would otherwise turn negative.
int64_t clamp_i64(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

// The prepared statements of one scan.
struct Statements {
    Statement native_cwd, mark, del, upsert, insert;
};

Result<Statements> prepare_statements(Database& db) {
    Statements s;
    NV_TRY_ASSIGN(s.native_cwd, db.prepare("SELECT cwd FROM native_dirs WHERE dir = ?1"));
    NV_TRY_ASSIGN(s.mark, db.prepare("SELECT mark FROM usage_files WHERE path = ?1"));
    NV_TRY_ASSIGN(s.del, db.prepare("DELETE FROM usage_daily WHERE path = ?1"));
    NV_TRY_ASSIGN(s.upsert,
                  db.prepare("INSERT INTO usage_files (path, dir, session_id, is_sub, mark, scanned_at) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(path) DO UPDATE SET dir = excluded.dir, "
                             "session_id = excluded.session_id, is_sub = excluded.is_sub, mark = excluded.mark, "
                             "scanned_at = excluded.scanned_at"));
    NV_TRY_ASSIGN(s.insert, db.prepare("INSERT INTO usage_daily (path, day, model, input, output, cache_write, "
                                       "cache_read, calls) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    return s;
}

// Old rows, new rows and mark change together. After a failure the old mark remains, so the next
// scan reads the file again.
Status store_file(Database& db, Statements& s, const std::string& path, const std::string& dir,
                  const Transcript& t, const std::string& mark, const FileReducer& reducer) {
    auto sums = reducer.sums();
    NV_TRY(db.exec("BEGIN"));
    auto write = [&]() -> Status {
        // Old rows go first; otherwise a day and model that no longer occur would keep their stale
        // totals.
        s.del.reset();
        NV_TRY(s.del.bind_all(path));
        NV_TRY(s.del.run());
        s.upsert.reset();
        NV_TRY(s.upsert.bind_all(path, dir, t.session_id, t.is_sub, mark, now_timestamp()));
        NV_TRY(s.upsert.run());
        for (const auto& [day_model, v] : sums) {
            s.insert.reset();
            NV_TRY(s.insert.bind_all(path, day_model.first, day_model.second, clamp_i64(v.counts[0]),
                                     clamp_i64(v.counts[1]), clamp_i64(v.counts[2]), clamp_i64(v.counts[3]),
                                     clamp_i64(v.calls)));
            NV_TRY(s.insert.run());
        }
        return {};
    };
    if (Status st = write(); !st) {
        // Leaves no statement mid-run when the transaction is rolled back, and all are ready for
        // later use.
        s.del.reset();
        s.upsert.reset();
        s.insert.reset();
        (void)db.exec("ROLLBACK");
        return std::move(st).error();
    }
    return commit_or_rollback(db);
}

// Reads one transcript when its mark changed and stores its rows.
Status scan_file(Database& db, Statements& s, const std::string& dir, const Transcript& t,
                 UsageScanSummary& summary) {
    // Counts every transcript met, including unchanged and unreadable ones; changed counts only
    // those stored.
    summary.files += 1;
    struct stat sb {};
    if (::stat(t.path.c_str(), &sb) != 0) return {};
    int64_t mtime = sb.st_mtim.tv_sec < 0 ? 0 : static_cast<int64_t>(sb.st_mtim.tv_sec);
    // Size and modification second, as in "2048:1700000000". It is taken before reading, so lines
    // appended meanwhile give a different size at the next scan and the file is read again.
    std::string mark = std::to_string(static_cast<uint64_t>(sb.st_size)) + ":" + std::to_string(mtime);
    std::string path = path_text(t.path);

    s.mark.reset();
    NV_TRY(s.mark.bind_all(path));
    NV_TRY_ASSIGN(bool row, s.mark.step());
    std::optional<std::string> stored;
    if (row) {
        NV_TRY_ASSIGN(stored, s.mark.get_opt_text(0));
    }
    // Ends the lookup before store_file opens its transaction.
    s.mark.reset();
    if (stored && *stored == mark) return {};

    auto reader = LineReader::open(t.path);
    // Not an error for the scan: the stored mark stays as it was, so the file is tried again next
    // time.
    if (!reader) return {};
    FileReducer reducer;
    // A read error ends the file; the lines before it still count.
    uint64_t index = 0;
    while (reader->next() == LineReader::Next::line) {
        // A line cut at the reader's limit is no answer worth keeping whole in memory.
        if (!reader->truncated()) reducer.line(reader->line(), index);
        // Cut lines advance the index too, so it stays the line's position in the file.
        ++index;
    }
    // Runs even when no line held usage; the mark is then stored without rows, and the file is
    // skipped until it changes.
    NV_TRY(store_file(db, s, path, dir, t, mark, reducer));
    summary.changed += 1;
    return {};
}

// The transcripts of one project folder, in listing order.
std::vector<Transcript> folder_transcripts(const fs::path& folder) {
    std::vector<Transcript> out;
    for (const auto& entry : list_folder(folder)) {
        fs::path name = entry.path().filename();
        std::string stem = name.stem().native();
        // Both "<uuid>.jsonl" and a folder named "<uuid>" pass, since the stem drops the
        // extension.
        if (!is_valid_utf8(stem) || !is_uuid_text(stem)) continue;
        // Transcripts under "subagents" take the session id from this folder's name, whatever
        // their own file names are.
        if (is_folder(entry.path())) {
            for (const auto& sub : list_folder(entry.path() / "subagents"))
                if (sub.path().extension() == ".jsonl") out.push_back({sub.path(), stem, true});
        } else if (name.extension() == ".jsonl") {
            out.push_back({entry.path(), stem, false});
        }
    }
    return out;
}

}  // namespace

Result<UsageScanSummary> scan_usage(Database& db, const fs::path& projects_dir) {
    // Days follow the time zone in force now, not the one seen at the first scan.
    tzset();
    UsageScanSummary summary;
    NV_TRY_ASSIGN(Statements s, prepare_statements(db));
    for (const auto& entry : list_folder(projects_dir)) {
        std::string name = entry.path().filename().native();
        if (!is_valid_utf8(name) || !is_folder(entry.path())) continue;
        if (is_scratch_folder_name(name)) continue;
        std::string dir = path_text(entry.path());
        s.native_cwd.reset();
        NV_TRY(s.native_cwd.bind_all(dir));
        NV_TRY_ASSIGN(bool row, s.native_cwd.step());
        std::optional<std::string> cwd;
        if (row) {
            NV_TRY_ASSIGN(cwd, s.native_cwd.get_opt_text(0));
        }
        s.native_cwd.reset();
        // The recorded working directory can reveal a scratch project whose folder name did not.
        // Without a record the folder is scanned.
        if (cwd && is_scratch_dir(*cwd)) continue;
        // A database error ends the scan here, but files stored before it keep their rows, as each
        // was committed on its own.
        for (const auto& t : folder_transcripts(entry.path())) NV_TRY(scan_file(db, s, dir, t, summary));
    }
    // Reached only when all folders were gone through, so a scan that failed midway leaves the
    // earlier time in place.
    NV_TRY(set_setting(db, "usage_updated_at", now_timestamp()));
    return summary;
}

}  // namespace noverra
