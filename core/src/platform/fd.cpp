// Where an open file lives, from its descriptor, and writing to one.
#include <errno.h>
#include <fcntl.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "noverra/platform.hpp"

namespace noverra {

std::optional<std::filesystem::path> open_file_path(int fd) {
    if (fd < 0) return std::nullopt;
#ifdef __APPLE__
    char buf[MAXPATHLEN];
    if (::fcntl(fd, F_GETPATH, buf) != 0) return std::nullopt;
    return std::filesystem::path(buf);
#else
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink adds no end mark and cuts a long path silently, so a full buffer is refused as
    // possibly cut. Pipes and sockets read as names like "pipe:[123]", which the leading slash
    // test turns away.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
    std::string path(buf, static_cast<size_t>(n));
    // A removed folder reads as "… (deleted)": no path to trust.
    static constexpr std::string_view deleted = " (deleted)";
    if (path.size() >= deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        return std::nullopt;
    return std::filesystem::path(path);
#endif
}

// Returns 0 or the errno value. One write may take only part of the text: of 10 bytes it may take
// 4, and the loop goes on with the other 6.
int write_fully(int fd, std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // Interrupted before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

namespace {

// errno is read when this is called, so the error must be built before any cleanup that could
// change it.
Error os_error(const std::string& doing, int e = errno) { return Error(std::strerror(e)).context(doing); }

// O_EXCL refuses a file or link already at that path. A leftover is removed once and the open
// repeated; if the path is taken again, that is an error.
Result<int> create_afresh(const std::filesystem::path& tmp) {
    for (int attempt = 0;; ++attempt) {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST || attempt > 0) return os_error("creating " + tmp.string());
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return os_error("removing the stale " + tmp.string());
    }
}

}  // namespace

// The new text is completed in tmp and then renamed over the target, so a reader sees the old
// content or the new, never a part. tmp must be on the target's file system, or the rename fails.
Status replace_file(const std::filesystem::path& target, std::string_view text, const std::filesystem::path& tmp) {
    NV_TRY_ASSIGN(int fd, create_afresh(tmp));
    auto fail = [&](Error e) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return e;
    };
    struct stat old {};
    // Carries the old file's permissions over. With no old file, the mode from the creation stays.
    if (::stat(target.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0)
        return fail(os_error("writing " + tmp.string()));
    if (int e = write_fully(fd, text)) return fail(os_error("writing " + tmp.string(), e));
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (::fsync(fd) != 0) return fail(os_error("writing " + tmp.string()));
    int closed = ::close(fd);
    // Keeps fail from closing the number a second time, when it may already belong to another
    // file.
    fd = -1;
    if (closed != 0) return fail(os_error("writing " + tmp.string()));
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(os_error("replacing " + target.string()));
    // The rename itself reaches the disk with the folder.
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is ignored, as the target has already been replaced.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace noverra
