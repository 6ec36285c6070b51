// Streaming reads of Claude Code's files: transcripts can be hundreds of
// megabytes, so nothing here ever holds a whole transcript in memory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "import/internal.hpp"
#include "noverra/import.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace {

int open_read(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads up to n bytes, retrying short reads; -1 on an error.
ssize_t read_fully(int fd, char* out, size_t n) {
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

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

LineReader::LineReader(size_t max_line) : max_line_(max_line) {}

std::optional<LineReader> LineReader::open(const std::filesystem::path& path, size_t max_line) {
    LineReader r(max_line);
    if (!r.reopen(path)) return std::nullopt;
    return r;
}

bool LineReader::reopen(const std::filesystem::path& path) {
    close_file();
    begin_ = end_ = 0;
    line_ = {};
    truncated_ = failed_ = eof_ = false;
    offset_ = file_size_ = 0;
    int fd = open_read(path);
    if (fd < 0) return false;
    struct stat sb{};
    // A folder opens for reading on Linux but fails on the first read; say so now.
    if (::fstat(fd, &sb) != 0 || S_ISDIR(sb.st_mode)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    file_size_ = static_cast<uint64_t>(sb.st_size);
    if (buf_.empty()) buf_.resize(BUFFER_SIZE);
    return true;
}

void LineReader::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

LineReader::LineReader(LineReader&& o) noexcept { *this = std::move(o); }

LineReader& LineReader::operator=(LineReader&& o) noexcept {
    if (this == &o) return *this;
    close_file();
    fd_ = o.fd_;
    o.fd_ = -1;
    max_line_ = o.max_line_;
    buf_ = std::move(o.buf_);
    carry_ = std::move(o.carry_);
    begin_ = o.begin_;
    end_ = o.end_;
    line_ = {};
    truncated_ = o.truncated_;
    failed_ = o.failed_;
    eof_ = o.eof_;
    offset_ = o.offset_;
    file_size_ = o.file_size_;
    return *this;
}

LineReader::~LineReader() { close_file(); }

bool LineReader::fill() {
    if (fd_ < 0 || eof_ || failed_) return false;
    for (;;) {
        ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
        if (r < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            return false;
        }
        if (r == 0) {
            eof_ = true;
            return false;
        }
        end_ += static_cast<size_t>(r);
        return true;
    }
}

// After the first max_line_ bytes of a line were taken: reads on to the line's end.
LineReader::Next LineReader::skip_rest_of_line() {
    for (;;) {
        const char* start = buf_.data() + begin_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        if (nl) {
            offset_ += static_cast<size_t>(nl - start) + 1;
            begin_ += static_cast<size_t>(nl - start) + 1;
            return Next::line;
        }
        offset_ += end_ - begin_;
        begin_ = end_ = 0;
        if (!fill()) return failed_ ? Next::error : Next::line;
    }
}

LineReader::Next LineReader::next() {
    line_ = {};
    truncated_ = false;
    if (failed_) return Next::error;
    if (fd_ < 0) return Next::end;
    size_t scan = begin_;  // bytes before it hold no line feed
    for (;;) {
        const char* nl = static_cast<const char*>(std::memchr(buf_.data() + scan, '\n', end_ - scan));
        if (nl) {
            size_t len = static_cast<size_t>(nl - (buf_.data() + begin_));
            if (len > max_line_) break;
            line_ = std::string_view(buf_.data() + begin_, len);
            begin_ += len + 1;
            offset_ += len + 1;
            return Next::line;
        }
        if (end_ - begin_ > max_line_) break;
        // Make room for the rest of the line: move it to the front, grow when it fills the buffer.
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        scan = end_;
        if (end_ == buf_.size()) {
            // Without a limit (the largest size_t) the sum would wrap and shrink the buffer.
            size_t cap = max_line_ > SIZE_MAX - BUFFER_SIZE ? SIZE_MAX : max_line_ + BUFFER_SIZE;
            buf_.resize(std::min(buf_.size() * 2, cap));
        }
        if (!fill()) {
            if (failed_) return Next::error;
            if (begin_ == end_) return Next::end;
            line_ = std::string_view(buf_.data() + begin_, end_ - begin_);
            offset_ += end_ - begin_;
            begin_ = end_;
            return Next::line;
        }
    }
    // Longer than max_line_: keep its first bytes, read past the rest.
    carry_.assign(buf_.data() + begin_, max_line_);
    truncated_ = true;
    offset_ += max_line_;
    begin_ += max_line_;
    Next n = skip_rest_of_line();
    if (n == Next::line) line_ = carry_;
    return n;
}

namespace import_detail {

bool read_file_tail_into(const std::filesystem::path& path, uint64_t n, std::string& out) {
    Fd f{open_read(path)};
    if (f.fd < 0) return false;
    struct stat sb{};
    if (::fstat(f.fd, &sb) != 0 || S_ISDIR(sb.st_mode)) return false;
    uint64_t size = static_cast<uint64_t>(sb.st_size);
    uint64_t want = size < n ? size : n;
    if (::lseek(f.fd, static_cast<off_t>(size - want), SEEK_SET) < 0) return false;
    out.resize(static_cast<size_t>(want));
    ssize_t got = read_fully(f.fd, out.data(), out.size());
    if (got < 0) return false;
    out.resize(static_cast<size_t>(got));
    return true;
}

}  // namespace import_detail

std::optional<std::string> read_file_tail(const std::filesystem::path& path, uint64_t n) {
    std::string out;
    if (!import_detail::read_file_tail_into(path, n, out)) return std::nullopt;
    return out;
}

namespace {

std::optional<std::string> read_utf8_fd(int fd) {
    Fd f{fd};
    if (f.fd < 0) return std::nullopt;
    struct stat sb{};
    if (::fstat(f.fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
    // One byte more than the file holds: a regular file that returns less than
    // asked for, once it gave at least its size, has ended, so an import reads an
    // unchanged memory file in one call instead of a second one that finds the end.
    uint64_t size = static_cast<uint64_t>(sb.st_size);
    std::string out;
    size_t want = static_cast<size_t>(size) + 1;
    for (;;) {
        size_t have = out.size();
        out.resize(have + want);
        ssize_t r = ::read(f.fd, out.data() + have, want);
        if (r < 0 && errno == EINTR) {
            out.resize(have);
            continue;
        }
        if (r < 0) return std::nullopt;
        out.resize(have + static_cast<size_t>(r));
        if (r == 0 || (static_cast<size_t>(r) < want && out.size() >= size)) break;
        want = 16384;
    }
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> read_utf8_text_file(const std::filesystem::path& path) {
    return read_utf8_fd(open_read(path));
}

namespace import_detail {

std::optional<std::string> read_utf8_text_file_at(int dir_fd, const std::string& name) {
    int fd;
    do {
        fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return read_utf8_fd(fd);
}

DirListing::DirListing(const std::filesystem::path& dir) : dir_(::opendir(dir.c_str())) {
    if (!dir_) error_ = errno;
}

DirListing::~DirListing() {
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

int DirListing::fd() const { return dir_ ? ::dirfd(static_cast<DIR*>(dir_)) : -1; }

bool DirListing::next(Entry& e) {
    if (!dir_) return false;
    for (;;) {
        const dirent* d = ::readdir(static_cast<DIR*>(dir_));
        if (!d) return false;
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        e.name = d->d_name;
        e.type = d->d_type;
        return true;
    }
}

}  // namespace import_detail

}  // namespace noverra
