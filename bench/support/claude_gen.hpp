// Makes a Claude Code folder that looks like a real user's: project folders
// named after working directories, transcripts of mixed sizes full of lines the
// import does not read, memory files in every front-matter form, and scratch
// folders. Deterministic for a given seed. Used by benchmarks and, small, by tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace noverra::bench {

struct ClaudeGenOptions {
    uint64_t seed = 1;
    // Project folders whose working directory is a real place (scratch ones come on top).
    int projects = 8;
    // Transcripts named by a session id, spread over the project folders.
    int transcripts = 40;
    // How many of those are large, and how large each of them is.
    int large_transcripts = 0;
    uint64_t large_bytes = uint64_t{100} << 20;
    // Total bytes of the other transcripts; their sizes are spread log-uniformly.
    uint64_t small_total_bytes = uint64_t{4} << 20;
    // Importable memory files (besides MEMORY.md indexes and other files the import skips).
    int memory_files = 20;
    // Folders for working directories under /tmp, /private/var/folders and the like.
    int scratch_folders = 2;
    // Prefix of the generated working directories (they need not exist).
    std::string home = "/Users/alex";
};

struct GeneratedTranscript {
    std::filesystem::path path;
    std::string session_id;
    std::string cwd;
    uint64_t bytes = 0;
    uint64_t lines = 0;
    bool is_chat = true;  // false for a side conversation, which gives no chat
    std::string first_prompt;  // the first line a user typed (before any shortening)
    std::string started_at;    // the first line's timestamp, as the store writes it
    struct TitleLine {
        int priority = 0;  // 1 summary, 2 ai-title, 3 custom-title
        std::string text;
        uint64_t line = 0;    // counted from 0
        uint64_t offset = 0;  // byte offset of the line's start
    };
    std::vector<TitleLine> titles;  // in file order
};

struct GeneratedMemoryFile {
    std::filesystem::path path;
    std::string name;  // as the front matter (or the file name) gives it
    std::string type;
};

struct GeneratedFolder {
    std::filesystem::path dir;  // under projects/
    std::string cwd;
    bool scratch = false;
};

struct ClaudeGenResult {
    std::vector<GeneratedFolder> folders;
    std::vector<GeneratedTranscript> transcripts;  // only files named by a session id
    std::vector<GeneratedMemoryFile> memory_files;  // only the files the import takes
    uint64_t transcript_bytes = 0;
    // Files the import must pass over: non-session names, MEMORY.md, .MD, scratch contents.
    int skipped_files = 0;
};

// Writes the folder `claude_dir` (its `projects` sub-folder is created).
ClaudeGenResult generate_claude_folder(const std::filesystem::path& claude_dir, const ClaudeGenOptions& o);

}  // namespace noverra::bench
