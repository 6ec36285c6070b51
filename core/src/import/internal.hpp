// Pieces of the import shared between its source files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "noverra/import.hpp"

namespace noverra::import_detail {

// A memory file split at its front matter: the lines between the opening "---"
// and the first "\n---" after it (split at "\n", one trailing "\r" dropped from
// each), and what follows the closing marker with its extra dashes dropped.
// None when the file has no front matter.
struct FrontMatterSplit {
    std::vector<std::string_view> lines;
    std::string_view body;
};
std::optional<FrontMatterSplit> split_front_matter(std::string_view text);

// A folder listing that keeps the folder open, so that its entries can be
// examined and opened by name alone instead of walking their whole path again.
class DirListing {
public:
    struct Entry {
        std::string name;
        unsigned char type = 0;  // DT_REG, DT_LNK, DT_DIR, ... or DT_UNKNOWN
    };
    explicit DirListing(const std::filesystem::path& dir);
    ~DirListing();
    DirListing(const DirListing&) = delete;
    DirListing& operator=(const DirListing&) = delete;
    // False when the folder cannot be listed.
    bool ok() const { return dir_ != nullptr; }
    // Why it cannot be listed (errno), else 0.
    int error() const { return error_; }
    int fd() const;
    // The next entry ("." and ".." left out); false at the end or on an error.
    bool next(Entry& e);

private:
    void* dir_ = nullptr;
    int error_ = 0;
};

// The whole file `name` in the open folder `dir_fd`, when it is a regular file of valid UTF-8.
std::optional<std::string> read_utf8_text_file_at(int dir_fd, const std::string& name);

// read_file_tail into a buffer the caller keeps between files.
bool read_file_tail_into(const std::filesystem::path& path, uint64_t n, std::string& out);

// A transcript is read line by line for its first HEAD_LINES lines; a file
// larger than TAIL_BYTES has its last TAIL_BYTES bytes read again for its end.
inline constexpr size_t HEAD_LINES = 400;
inline constexpr uint64_t TAIL_BYTES = 524288;

// What reading many transcripts in a row can reuse.
struct TranscriptScratch {
    LineReader reader;
    std::string tail;
};
std::optional<TranscriptInfo> parse_transcript(const std::filesystem::path& path, TranscriptScratch& scratch);

// What one run of the import keeps from folder to folder: an unchanged import
// visits dozens of folders, and preparing their statements again for each one
// cost more than the statements themselves.
struct RunState {
    std::optional<Statement> known_memories;
    std::optional<Statement> upsert_chat;
    // The stored mark of every chat that has one, read once per run; the run's
    // own upserts keep it current, so a chat id met twice is compared as if it
    // had been looked up again.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Marks = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
    std::optional<Marks> marks;
    TranscriptScratch scratch;
};

// A memory folder as the file system shows it, read before the store is asked
// about it. Only hashes are kept: an unchanged file needs nothing else, and a
// new or changed one is read again when its idea is written.
struct MemoryFolder {
    std::filesystem::path dir;
    std::optional<std::filesystem::path> resolved;  // its canonical form, when it has one
    // The kind of every entry (d_type), by name.
    std::map<std::string, unsigned char, std::less<>> types;
    struct File {
        std::string name;
        std::optional<std::string> hash;  // none when it is not a readable file of UTF-8 text
    };
    std::vector<File> files;  // the entries named like memory files, in listing order
};
MemoryFolder read_memory_folder(const std::filesystem::path& memory_dir);
Status import_memory_files(Database& db, int64_t project_id, const MemoryFolder& folder, ImportSummary& summary,
                           RunState& run);

// Named like a transcript: something before ".jsonl".
inline bool has_jsonl_extension(std::string_view name) {
    return name.size() > 6 && name.compare(name.size() - 6, 6, ".jsonl") == 0;
}

// A transcript of a folder with its size and modification time. Kept small:
// a run lists thousands, and every allocation is memory the process must fault in.
struct TranscriptEntry {
    std::string name;
    uint64_t size = 0;
    int64_t mtime = 0;
    // The chat id: the file name without ".jsonl".
    std::string_view id() const { return std::string_view(name).substr(0, name.size() - 6); }
    // "{size}:{seconds since 1970}", 0 for a time before 1970, written into buf.
    std::string_view mark_text(char (&buf)[48]) const;
};
// The folder's transcripts in listing order; none when it cannot be listed.
std::vector<TranscriptEntry> list_transcripts(const std::filesystem::path& folder);
Result<uint64_t> import_transcripts(Database& db, int64_t project_id, const std::filesystem::path& folder,
                                    const std::vector<TranscriptEntry>& transcripts, RunState& run);

}  // namespace noverra::import_detail
