// A Claude Code transcript of any bytes, read as the import reads it. What it
// yields must be what the store accepts: texts of valid UTF-8, titles and
// prompts of one trimmed line within their lengths, a start time in the store's
// form. Reading it with a reader that has just read another file, or with
// every line ending in CRLF, must give the same.
//
// The first byte picks the layout. When its low three bits are 001 (one input in
// eight: large files are slow to write), the rest is cut in two with filler
// between, so that the file is larger than the tail the reader reads again, has
// more lines than the head it reads, and its tail starts about where the byte's
// high bits choose; else the rest is the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "import/internal.hpp"
#include "noverra/chats.hpp"
#include "noverra/import.hpp"
#include "noverra/text.hpp"

namespace {

namespace fs = std::filesystem;

using noverra::import_detail::TAIL_BYTES;  // what the reader reads again at the end of a large file

void write(const fs::path& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool is_store_time(const std::string& t) {
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
        return false;
    auto secs = noverra::parse_rfc3339(t);
    return secs && noverra::format_timestamp(*secs) == t;
}

// A title or prompt: one trimmed, non-empty line of valid UTF-8 of at most `max_chars` characters.
bool is_clipped_line(const std::string& s, size_t max_chars) {
    return !s.empty() && noverra::is_valid_utf8(s) && s.find('\n') == std::string::npos &&
           noverra::count_chars(s) <= max_chars && noverra::trim_unicode(s) == s;
}

void check(const std::optional<noverra::TranscriptInfo>& info) {
    if (!info) return;
    if (!info->title && !info->first_prompt) std::abort();
    if (info->title && !is_clipped_line(*info->title, 120)) std::abort();
    if (info->first_prompt) {
        const std::string& p = *info->first_prompt;
        if (!is_clipped_line(p, 200) || p.front() == '<' || p.rfind("Caveat:", 0) == 0) std::abort();
    }
    if (info->started_at && !is_store_time(*info->started_at)) std::abort();
    if (info->cwd && !noverra::is_valid_utf8(*info->cwd)) std::abort();
}

bool same(const std::optional<noverra::TranscriptInfo>& a, const std::optional<noverra::TranscriptInfo>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->started_at == b->started_at && a->title == b->title && a->first_prompt == b->first_prompt &&
           a->cwd == b->cwd;
}

// Lines of tool traffic (about 1 KB each, as in real transcripts: more than the
// reader's head of import_detail::HEAD_LINES lines) that make up about `bytes` bytes, starting with a line feed.
void append_filler(std::string& out, size_t bytes) {
    static const std::string open = "{\"type\":\"progress\",\"data\":\"", close = "\"}\n";
    const size_t frame = open.size() + close.size();
    const size_t end = out.size() + bytes;
    out += '\n';
    while (out.size() < end) {
        size_t left = end - out.size();
        size_t body = left >= frame + 2000 ? 1000 : left > frame ? left - frame : 0;
        out.append(open).append(body, 'p').append(close);
    }
}

std::string large_layout(std::string_view rest, unsigned char pick) {
    std::string_view head = rest.substr(0, rest.size() / 2), tail = rest.substr(rest.size() / 2);
    // The tail read starts about this many bytes before the end of the head (negative: in the filler).
    long back = static_cast<long>(pick >> 3) * 4 - 16;
    long start = std::max(static_cast<long>(head.size()) - back, 1L);
    long pad = static_cast<long>(TAIL_BYTES) + start - static_cast<long>(head.size() + tail.size());
    std::string file;
    file.reserve(TAIL_BYTES + static_cast<size_t>(start) + 64);
    file.append(head);
    append_filler(file, static_cast<size_t>(std::max(pad, 1L)));
    file.append(tail);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned char pick = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool large = (pick & 7) == 1;
    std::string file = large ? large_layout(rest, pick) : std::string(rest);

    static const fs::path path = noverra::fuzz::scratch_dir() / "0198f2a4-5c3e-7abc-8def-0123456789ab.jsonl";
    static const fs::path other = noverra::fuzz::scratch_dir() / "other.jsonl";
    write(path, file);
    auto fresh = noverra::parse_transcript(path);
    check(fresh);

    // The import reuses one reader for all transcripts of a folder: whatever the
    // previous file left in it must not show through.
    static noverra::import_detail::TranscriptScratch scratch;
    if (!same(noverra::import_detail::parse_transcript(path, scratch), fresh)) std::abort();

    // CRLF line ends read as LF ones (small files only: in a large one the tail moves).
    if (!large) {
        std::string crlf;
        crlf.reserve(file.size() * 2);
        for (char c : file) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        write(other, crlf);
        if (!same(noverra::import_detail::parse_transcript(other, scratch), fresh)) std::abort();
    }
    return 0;
}
