// Where an open file lives, from its descriptor, and writing to one.
#include <errno.h>
#include <fcntl.h>
#include <sys/param.h>
#include <unistd.h>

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
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
    std::string path(buf, static_cast<size_t>(n));
    // A removed folder reads as "… (deleted)": no path to trust.
    static constexpr std::string_view deleted = " (deleted)";
    if (path.size() >= deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        return std::nullopt;
    return std::filesystem::path(path);
#endif
}

int write_fully(int fd, std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace noverra
