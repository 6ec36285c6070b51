#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <map>

#include "noverra/db.hpp"
#include "noverra/import.hpp"
#include "noverra/text.hpp"
#include "noverra/usage.hpp"
#include "usage/dates.hpp"

namespace noverra {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Folders and files

// Folder names that Claude Code gives to temporary and scratch working directories.
bool is_scratch_folder_name(std::string_view name) {
    for (std::string_view prefix : {"-private-tmp-", "-tmp-", "-var-folders-", "-private-var-folders-"})
        if (name.substr(0, prefix.size()) == prefix) return true;
    for (std::string_view part : {"-Library-Application-Support-Claude-scratch-workspaces-", "-AppData-Local-Temp-",
                                  "-AppData-Roaming-Claude-scratch-workspaces-"})
        if (name.find(part) != std::string_view::npos) return true;
    return false;
}

// One entry of a folder, with its metadata (symbolic links followed) when it could be read.
struct Entry {
    std::string name;
    bool has_stat = false;
    struct stat st {};
    bool is_folder() const { return has_stat && S_ISDIR(st.st_mode); }
};

// Entries of a folder in listing order; an unlistable folder gives none, and an
// entry that cannot be read ends the listing there. Metadata is read relative to
// the open folder, so long paths are not walked again for every file.
std::vector<Entry> list_folder(const fs::path& dir) {
    std::vector<Entry> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    int fd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        Entry entry;
        entry.name = name;
        entry.has_stat = ::fstatat(fd, e->d_name, &entry.st, 0) == 0;
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    return out;
}

struct Transcript {
    fs::path path;
    std::string session_id;
    bool is_sub = false;
    bool has_stat = false;
    struct stat st {};
};

// ---------------------------------------------------------------------------
// Time

// The local calendar date of a Unix time, as days since 1970-01-01; none when
// the time lies outside what the C library converts.
std::optional<int32_t> local_day_number(int64_t unix_seconds) {
    time_t t = static_cast<time_t>(unix_seconds);
    tm local{};
    if (!localtime_r(&t, &local)) return std::nullopt;
    int64_t year = int64_t{local.tm_year} + 1900;
    auto month = static_cast<unsigned>(local.tm_mon + 1);
    auto day = static_cast<unsigned>(local.tm_mday);
    return static_cast<int32_t>(usage_dates::days_from_civil(year, month, day));
}

std::string day_text(int32_t day_number) {
    auto date = usage_dates::civil_from_days(day_number);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(date.year), date.month, date.day);
    return buf;
}

// ---------------------------------------------------------------------------
// One transcript file

struct DayModelSums {
    uint64_t counts[4] = {0, 0, 0, 0};
    uint64_t calls = 0;
};

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t hash_key(std::string_view s) {
    // FNV-1a: keys are short message ids; the table only needs a good spread.
    uint64_t h = 1469598103934665603ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h ^ (h >> 29);
}

// The distinct answers of one transcript. The only memory that grows with a file,
// so it is kept compact: keys side by side in one buffer, fixed-size records, and
// an open-addressing index of record numbers.
class AnswerTable {
public:
    struct Record {
        uint64_t key_offset;
        uint32_t key_length;
        int32_t day;
        uint32_t model;
        uint64_t counts[4];  // input, output, cache write, cache read
    };

    // The record stored under `key`, or a new one (marked by `added`).
    Record& find_or_add(std::string_view key, bool& added) {
        if ((records_.size() + 1) * 2 > index_.size()) grow();
        size_t mask = index_.size() - 1;
        for (size_t i = hash_key(key) & mask;; i = (i + 1) & mask) {
            uint32_t slot = index_[i];
            if (slot == 0) {
                index_[i] = static_cast<uint32_t>(records_.size() + 1);
                records_.push_back(Record{keys_.size(), static_cast<uint32_t>(key.size()), 0, 0, {0, 0, 0, 0}});
                keys_.append(key);
                added = true;
                return records_.back();
            }
            Record& r = records_[slot - 1];
            if (key_of(r) == key) {
                added = false;
                return r;
            }
        }
    }

    const std::vector<Record>& records() const { return records_; }

private:
    std::string_view key_of(const Record& r) const {
        return std::string_view(keys_).substr(r.key_offset, r.key_length);
    }

    void grow() {
        std::vector<uint32_t> next(index_.empty() ? 1024 : index_.size() * 2, 0);
        size_t mask = next.size() - 1;
        for (uint32_t n = 1; n <= records_.size(); ++n) {
            size_t i = hash_key(key_of(records_[n - 1])) & mask;
            while (next[i] != 0) i = (i + 1) & mask;
            next[i] = n;
        }
        index_.swap(next);
    }

    std::string keys_;
    std::vector<Record> records_;
    std::vector<uint32_t> index_;
};

class FileReducer {
public:
    void line(std::string_view text, uint64_t index) {
        if (!parse_usage_line(text, line_)) return;
        auto instant = parse_rfc3339(line_.timestamp);
        if (!instant) return;
        auto day = local_day_number(*instant);
        if (!day) return;

        std::string line_key;
        if (!line_.id) line_key = "line:" + std::to_string(index);
        bool added;
        auto& r = answers_.find_or_add(line_.id ? std::string_view(*line_.id) : std::string_view(line_key), added);
        // A later line of the same answer replaces it unless it reports less output.
        if (!added && r.counts[1] > line_.output) return;
        r.day = *day;
        r.model = model_index(line_.model);
        r.counts[0] = line_.input;
        r.counts[1] = line_.output;
        r.counts[2] = line_.cache_write;
        r.counts[3] = line_.cache_read;
    }

    // One row per (day, model).
    std::map<std::pair<std::string, std::string>, DayModelSums> sums() const {
        std::map<std::pair<int32_t, uint32_t>, DayModelSums> by_number;
        for (const auto& a : answers_.records()) {
            DayModelSums& s = by_number[{a.day, a.model}];
            for (int i = 0; i < 4; ++i) s.counts[i] = saturating_add(s.counts[i], a.counts[i]);
            s.calls += 1;
        }
        std::map<std::pair<std::string, std::string>, DayModelSums> out;
        for (const auto& [key, v] : by_number) out[{day_text(key.first), models_[key.second]}] = v;
        return out;
    }

private:
    uint32_t model_index(std::string_view model) {
        for (size_t i = 0; i < models_.size(); ++i)
            if (models_[i] == model) return static_cast<uint32_t>(i);
        models_.emplace_back(model);
        return static_cast<uint32_t>(models_.size() - 1);
    }

    UsageLine line_;
    AnswerTable answers_;
    std::vector<std::string> models_;
};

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

Status store_file(Database& db, Statements& s, const std::string& path, const std::string& dir,
                  const Transcript& t, const std::string& mark, const FileReducer& reducer) {
    auto sums = reducer.sums();
    NV_TRY(db.exec("BEGIN"));
    auto write = [&]() -> Status {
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
        s.del.reset();
        s.upsert.reset();
        s.insert.reset();
        (void)db.exec("ROLLBACK");
        return std::move(st).error();
    }
    return commit_or_rollback(db);
}

// Runs a one-row lookup and gives its first column; none when no row (or NULL).
Result<std::optional<std::string>> lookup_text(Statement& st, const std::string& key) {
    st.reset();
    NV_TRY(st.bind_all(key));
    NV_TRY_ASSIGN(bool row, st.step());
    std::optional<std::string> value;
    if (row) {
        NV_TRY_ASSIGN(value, st.get_opt_text(0));
    }
    st.reset();
    return value;
}

// A read transaction that can be paused while a file is stored; rolled back
// (it wrote nothing) when the scan ends early.
class ReadSpan {
public:
    explicit ReadSpan(Database& db) : db_(db) {}
    ~ReadSpan() {
        if (open_ && db_.in_transaction()) (void)db_.exec("ROLLBACK");
    }
    ReadSpan(const ReadSpan&) = delete;
    ReadSpan& operator=(const ReadSpan&) = delete;

    Status begin() {
        NV_TRY(db_.exec("BEGIN"));
        open_ = true;
        return {};
    }
    Status end() {
        if (!open_) return {};
        open_ = false;
        return db_.exec("COMMIT");
    }

private:
    Database& db_;
    bool open_ = false;
};

// Reads one transcript when its mark changed and stores its rows.
Status scan_file(Database& db, Statements& s, ReadSpan& reads, const std::string& dir, const Transcript& t,
                 UsageScanSummary& summary) {
    summary.files += 1;
    if (!t.has_stat) return {};
    const struct stat& sb = t.st;
    int64_t mtime = sb.st_mtim.tv_sec < 0 ? 0 : static_cast<int64_t>(sb.st_mtim.tv_sec);
    std::string mark = std::to_string(static_cast<uint64_t>(sb.st_size)) + ":" + std::to_string(mtime);
    std::string path = path_text(t.path);

    NV_TRY_ASSIGN(auto stored, lookup_text(s.mark, path));
    if (stored && *stored == mark) return {};

    auto reader = LineReader::open(t.path);
    if (!reader) return {};
    // The lookups of unchanged files share one read transaction; a file's rows are
    // written in a transaction of their own.
    NV_TRY(reads.end());
    FileReducer reducer;
    // A read error ends the file; the lines before it still count.
    uint64_t index = 0;
    while (reader->next() == LineReader::Next::line) {
        // A line cut at the reader's limit is no answer worth keeping whole in memory.
        if (!reader->truncated()) reducer.line(reader->line(), index);
        ++index;
    }
    NV_TRY(store_file(db, s, path, dir, t, mark, reducer));
    summary.changed += 1;
    return reads.begin();
}

// The transcripts of one project folder, in listing order.
std::vector<Transcript> folder_transcripts(const fs::path& folder) {
    std::vector<Transcript> out;
    for (const auto& entry : list_folder(folder)) {
        fs::path name = entry.name;
        std::string stem = name.stem().native();
        if (!is_valid_utf8(stem) || !is_uuid_text(stem)) continue;
        if (entry.is_folder()) {
            fs::path subagents = folder / entry.name / "subagents";
            for (auto& sub : list_folder(subagents))
                if (fs::path(sub.name).extension() == ".jsonl")
                    out.push_back({subagents / sub.name, stem, true, sub.has_stat, sub.st});
        } else if (name.extension() == ".jsonl") {
            out.push_back({folder / entry.name, stem, false, entry.has_stat, entry.st});
        }
    }
    return out;
}

}  // namespace

Result<UsageScanSummary> scan_usage(Database& db, const fs::path& projects_dir) {
    // Days follow the time zone in force now, not the one seen at the first scan.
    tzset();
    UsageScanSummary summary;
    // Each file's rows change together with its mark: a power cut can at worst
    // undo the last files stored, which the next scan reads again.
    RelaxedSync relaxed(db);
    NV_TRY_ASSIGN(Statements s, prepare_statements(db));
    ReadSpan reads(db);
    NV_TRY(reads.begin());
    for (const auto& entry : list_folder(projects_dir)) {
        const std::string& name = entry.name;
        if (!is_valid_utf8(name) || !entry.is_folder()) continue;
        if (is_scratch_folder_name(name)) continue;
        fs::path folder = projects_dir / name;
        std::string dir = path_text(folder);
        NV_TRY_ASSIGN(auto cwd, lookup_text(s.native_cwd, dir));
        if (cwd && is_scratch_dir(*cwd)) continue;
        for (const auto& t : folder_transcripts(folder)) NV_TRY(scan_file(db, s, reads, dir, t, summary));
    }
    NV_TRY(reads.end());
    NV_TRY(set_setting(db, "usage_updated_at", now_timestamp()));
    return summary;
}

}  // namespace noverra
