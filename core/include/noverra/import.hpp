// Import of Claude Code's folder: transcripts become chats, memory files become
// imported ideas, and edits of those ideas are written back into their files.
// The streaming line reader and the folder helpers here are shared with the
// other readers of Claude Code's transcripts (chat pages, token usage).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "noverra/db.hpp"
#include "noverra/error.hpp"

namespace noverra {

// ---------------------------------------------------------------------------
// Streaming line reader

// Reads a file line by line through a fixed buffer, so memory stays bounded
// whatever the size of the file. Lines end at "\n", which is not part of the
// line; a "\r" before it is kept (callers drop it where they need to); a last
// line without "\n" counts too. A line longer than `max_line` bytes keeps its
// first `max_line` bytes and is marked truncated: the rest is skipped unread.
class LineReader {
public:
    static constexpr size_t DEFAULT_MAX_LINE = size_t{8} << 20;
    // The buffer starts at this size and grows to hold the longest line read (up to `max_line`).
    static constexpr size_t BUFFER_SIZE = size_t{64} << 10;

    enum class Next { line, end, error };

    // None when the file cannot be opened for reading.
    static std::optional<LineReader> open(const std::filesystem::path& path,
                                          size_t max_line = DEFAULT_MAX_LINE);
    // A reader with no file yet; `reopen` gives it one.
    explicit LineReader(size_t max_line = DEFAULT_MAX_LINE);

    LineReader(LineReader&& o) noexcept;
    LineReader& operator=(LineReader&& o) noexcept;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader();

    // Closes the current file and opens another, keeping the buffer; false (and
    // no file) when it cannot be opened. Saves allocations when reading many files.
    bool reopen(const std::filesystem::path& path);

    // Reads the next line. `end` at the end of the file; `error` when reading
    // failed (the reader stays at the error; a partly read line is dropped).
    Next next();
    // The line of the last `next()` that returned `line`; valid until the next call.
    std::string_view line() const { return line_; }
    // True when that line was longer than `max_line` and has been cut.
    bool truncated() const { return truncated_; }
    // Bytes of the file consumed so far (the start of the next line).
    uint64_t offset() const { return offset_; }
    // The file's size when it was opened.
    uint64_t file_size() const { return file_size_; }

private:
    // Reads more after end_; false at the end of the file or on an error.
    bool fill();
    Next skip_rest_of_line();
    void close_file();

    int fd_ = -1;
    size_t max_line_ = DEFAULT_MAX_LINE;
    std::vector<char> buf_;
    size_t begin_ = 0, end_ = 0;
    std::string carry_;  // the kept part of a cut line
    std::string_view line_;
    bool truncated_ = false;
    bool failed_ = false;
    bool eof_ = false;
    uint64_t offset_ = 0;
    uint64_t file_size_ = 0;
};

// Up to the last `n` bytes of a file; none when it cannot be opened or read.
std::optional<std::string> read_file_tail(const std::filesystem::path& path, uint64_t n);
// The whole file when it can be read and is valid UTF-8.
std::optional<std::string> read_utf8_text_file(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Claude Code's folder

// CLAUDE_CONFIG_DIR (whatever its value) joined with "projects"; else
// ~/.claude/projects; else the relative ".claude/projects".
std::filesystem::path claude_projects_dir();
// Claude Code's folder name for a working directory: every character that is
// not an ASCII letter or digit becomes one "-".
std::string encode_project_dir(std::string_view path);
// Backslashes become "/", trailing "/" are dropped, then one "/" is appended.
std::string normalize_dir_text(std::string_view path);
// True when a working directory or project root lies in a temporary or scratch location.
bool is_scratch_dir(std::string_view path);
// An existing folder below `base` whose encoded path matches `rest` (a folder
// name remainder starting with "-"), found by a depth-first walk.
std::optional<std::filesystem::path> resolve_encoded_dir(const std::filesystem::path& base,
                                                         std::string_view rest);
// True for a UUID in one of its usual text forms: 32 hexadecimal digits, the
// hyphenated 8-4-4-4-12 form, that form in braces, or with the "urn:uuid:" prefix.
bool is_uuid_text(std::string_view text);

// ---------------------------------------------------------------------------
// Transcripts

// What a transcript tells about its chat.
struct TranscriptInfo {
    std::optional<std::string> started_at;
    std::optional<std::string> title;
    std::optional<std::string> first_prompt;
    std::optional<std::string> cwd;
};

// Reads the start of a transcript (and, for a large one, its last 512 KiB).
// None when the file cannot be read, is a side conversation, or has neither a
// prompt nor a title.
std::optional<TranscriptInfo> parse_transcript(const std::filesystem::path& path);
// The title a parsed transcript line offers, with its priority: 1 for a summary,
// 2 for an AI title, 3 for a title the user gave.
std::optional<std::pair<std::string, int>> transcript_title(const nlohmann::json& line);
// "{size}:{seconds of the modification time}" of the file itself (a link is not followed).
std::optional<std::string> transcript_mark(const std::filesystem::path& path);
// Writes a chat for every changed transcript of one Claude Code project folder;
// returns how many were written.
Result<uint64_t> import_transcripts(Database& db, int64_t project_id, const std::filesystem::path& folder);
// An RFC 3339 date and time as Unix seconds (fraction dropped); none when it does not parse.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// ---------------------------------------------------------------------------
// Memory files

// What a memory file holds, as read.
struct ParsedMemoryFile {
    std::string name;
    std::string description;
    std::string body;
    std::string type;
    std::optional<std::string> origin_session;
    std::optional<std::string> modified;
};

// The 64-bit FNV-1a hash of `bytes` as 16 lowercase hexadecimal digits.
std::string source_hash_text(std::string_view bytes);
// Reads the front matter and the body of a memory file. Never fails.
ParsedMemoryFile parse_memory_file(std::string_view text, std::string_view file_name);
// The path resolved to its canonical absolute form (the path as given when that
// fails), as text with invalid UTF-8 replaced.
std::string canonical_path_text(const std::filesystem::path& path);
// A front-matter value: plain when it is safe to write bare, else a JSON string literal.
std::string front_matter_value(std::string_view text, bool always_quote);

// The counts of one import run.
struct ImportSummary {
    uint64_t projects = 0;   // Claude Code folders imported
    uint64_t added = 0;      // ideas created from new memory files
    uint64_t updated = 0;    // ideas updated from changed memory files
    uint64_t archived = 0;   // ideas archived as duplicates or because their file is gone
    uint64_t unchanged = 0;  // memory files whose content had not changed
    uint64_t chats = 0;      // transcripts written as chats
};

// {"projects", "added", "updated", "archived", "unchanged", "chats"}, in that order.
nlohmann::ordered_json to_json(const ImportSummary& s);

// Brings the memory files of one `memory` folder into the project's ideas and
// keeps those ideas in step with the files; raises the summary's counters.
Status import_memory_files(Database& db, int64_t project_id, const std::filesystem::path& memory_dir,
                           ImportSummary& summary);

// Writes an edited imported idea back into its memory file (through a temporary
// file and a rename), keeping the file's other front-matter lines. The outcome
// is recorded in the event log; nothing is returned.
void write_back_memory(Database& db, const Memory& memory);

// ---------------------------------------------------------------------------
// The whole import

// Maps every Claude Code project folder to a project (remembered in native_dirs),
// imports its memory files and transcripts, and prunes empty projects left at
// scratch locations. File-system trouble is passed over; a database error ends it.
Result<ImportSummary> run_import(Database& db);
// The working directory of a Claude Code project folder: from the "cwd" of its
// transcripts' first lines, else by walking the disk for its encoded name.
std::optional<std::string> find_folder_cwd(const std::filesystem::path& folder);

}  // namespace noverra
