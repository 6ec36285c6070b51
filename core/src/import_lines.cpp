// Streaming reads of Claude Code's files: transcripts can be hundreds of
// megabytes, so nothing here ever holds a whole transcript in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "noverra/import.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace {

// Reads files in two ways: LineReader hands out one line at a time from a fixed buffer, and the
// two free functions return a file's tail or its whole text as a string. In LineReader, next()
// drives everything: it calls refill() when the buffer is used up and gathers lines that cross a
// refill in carry_, cut at max_line_. A line is a view into the buffer or carry_, so it holds only
// until the following next() or a move. Reads interrupted by a signal are retried throughout.
int open_read(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads up to n bytes, retrying short reads; -1 on an error.
ssize_t read_fully(int fd, char* out, size_t n) {
    // A count below n therefore means that the end of the file was reached, which
    // read_utf8_text_file uses to stop.
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Closes the descriptor on every return path of the function that holds it. Keep it a local: a
// copy would close the same descriptor twice.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

LineReader::LineReader(int fd, size_t max_line, uint64_t file_size)
    : fd_(fd), max_line_(max_line), buf_(BUFFER_SIZE), file_size_(file_size) {}

std::optional<LineReader> LineReader::open(const std::filesystem::path& path, size_t max_line) {
    int fd = open_read(path);
    if (fd < 0) return std::nullopt;
    struct stat sb{};
    // A folder opens for reading on Linux but fails on the first read; say so now.
    if (::fstat(fd, &sb) != 0 || S_ISDIR(sb.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return LineReader(fd, max_line, static_cast<uint64_t>(sb.st_size));
}

// The assignment closes a descriptor already held, so this relies on fd_ starting out negative.
LineReader::LineReader(LineReader&& o) noexcept { *this = std::move(o); }

LineReader& LineReader::operator=(LineReader&& o) noexcept {
    if (this == &o) return *this;
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // Without this the destructor of the moved-from reader would close the descriptor now owned
    // here.
    o.fd_ = -1;
    max_line_ = o.max_line_;
    buf_ = std::move(o.buf_);
    begin_ = o.begin_;
    end_ = o.end_;
    carry_ = std::move(o.carry_);
    // The old view may point into the other reader's carry_, whose short text can lie inside the
    // string object itself and does not move along, so the view is dropped.
    line_ = {};
    truncated_ = o.truncated_;
    failed_ = o.failed_;
    eof_ = o.eof_;
    offset_ = o.offset_;
    file_size_ = o.file_size_;
    return *this;
}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool LineReader::refill() {
    // Emptied before reading, so that after a failure or at the end of the file next() finds no
    // stale bytes.
    begin_ = end_ = 0;
    for (;;) {
        ssize_t r = ::read(fd_, buf_.data(), buf_.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            return false;
        }
        if (r == 0) {
            eof_ = true;
            return false;
        }
        end_ = static_cast<size_t>(r);
        return true;
    }
}

void LineReader::append_to_carry(const char* p, size_t n) {
    // carry_ never grows past max_line_, so this cannot wrap. With a limit of 10 and 8 bytes held,
    // a piece of 5 adds 2 and sets truncated_.
    size_t room = max_line_ - carry_.size();
    if (n > room) {
        truncated_ = true;
        n = room;
    }
    carry_.append(p, n);
}

LineReader::Next LineReader::next() {
    line_ = {};
    carry_.clear();
    truncated_ = false;
    // A read error is final: each later call reports it again.
    if (failed_) return Next::error;
    bool started = false;  // some bytes of this line were consumed already
    for (;;) {
        if (begin_ == end_) {
            if (eof_ || !refill()) {
                if (failed_) return Next::error;
                // A last line without a newline is still returned as a line; the call after it
                // finds nothing started and reports the end.
                if (!started) return Next::end;
                line_ = carry_;
                return Next::line;
            }
        }
        const char* start = buf_.data() + begin_;
        size_t avail = end_ - begin_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
        if (nl) {
            size_t len = static_cast<size_t>(nl - start);
            begin_ += len + 1;
            // Counts bytes consumed, not bytes kept: "abc" and its newline add 4, and a truncated
            // line adds its full length.
            offset_ += len + 1;
            // A line that lies whole inside the buffer is handed out without a copy.
            if (!started && len <= max_line_) {
                line_ = std::string_view(start, len);
                return Next::line;
            }
            append_to_carry(start, len);
            line_ = carry_;
            return Next::line;
        }
        append_to_carry(start, avail);
        begin_ = end_;
        offset_ += avail;
        started = true;
    }
}

std::optional<std::string> read_file_tail(const std::filesystem::path& path, uint64_t n) {
    Fd f{open_read(path)};
    if (f.fd < 0) return std::nullopt;
    struct stat sb{};
    if (::fstat(f.fd, &sb) != 0 || S_ISDIR(sb.st_mode)) return std::nullopt;
    uint64_t size = static_cast<uint64_t>(sb.st_size);
    // For a file of 100 bytes and n of 30 this seeks to 70; with n of 500 it reads all 100 from
    // the start. The cut is by bytes, so the result can begin in the middle of a line or
    // character.
    uint64_t want = size < n ? size : n;
    if (::lseek(f.fd, static_cast<off_t>(size - want), SEEK_SET) < 0) return std::nullopt;
    std::string out(static_cast<size_t>(want), '\0');
    ssize_t got = read_fully(f.fd, out.data(), out.size());
    if (got < 0) return std::nullopt;
    // The file may have shrunk since its size was taken, so the unread rest of the string is cut
    // off.
    out.resize(static_cast<size_t>(got));
    return out;
}

std::optional<std::string> read_utf8_text_file(const std::filesystem::path& path) {
    Fd f{open_read(path)};
    if (f.fd < 0) return std::nullopt;
    struct stat sb{};
    if (::fstat(f.fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
    std::string out;
    char chunk[16384];
    for (;;) {
        ssize_t r = read_fully(f.fd, chunk, sizeof chunk);
        if (r < 0) return std::nullopt;
        out.append(chunk, static_cast<size_t>(r));
        // Reads until a short chunk instead of relying on the size from fstat. A file of exactly
        // 16384 bytes takes a second round that reads 0.
        if (static_cast<size_t>(r) < sizeof chunk) break;
    }
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

}  // namespace noverra
