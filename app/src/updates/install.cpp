#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "noverra/platform.hpp"
#include "updates/internal.hpp"

namespace noverra::app::updates {

namespace fs = std::filesystem;

namespace {

Error os_error(const std::string& what, int err = errno) { return Error(std::strerror(err)).context(what); }

// A new program written beside the old one, not yet in its place.
struct Staged {
    fs::path tmp, target;
};

void discard(const std::vector<Staged>& staged) {
    for (const auto& s : staged) ::unlink(s.tmp.c_str());
}

// Writes and flushes `bytes` to a new file beside `target` with the old program's
// permission bits (0755 when there is none).
Result<Staged> stage(const fs::path& folder, std::string_view name, const std::string& bytes) {
    Staged s{folder / (std::string(".").append(name).append(".update-").append(std::to_string(::getpid()))), folder / name};
    ::unlink(s.tmp.c_str());
    int fd = ::open(s.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return os_error("creating " + s.tmp.string());
    auto fail = [&](Error e) {
        ::close(fd);
        ::unlink(s.tmp.c_str());
        return e;
    };
    mode_t mode = 0755;
    struct stat old {};
    if (::stat(s.target.c_str(), &old) == 0) mode = old.st_mode & 0777;
    if (::fchmod(fd, mode) != 0) return fail(os_error("writing " + s.tmp.string()));
    if (int e = write_fully(fd, bytes)) return fail(os_error("writing " + s.tmp.string(), e));
    if (::fsync(fd) != 0) return fail(os_error("writing " + s.tmp.string()));
    if (::close(fd) != 0) {
        Error e = os_error("writing " + s.tmp.string());
        ::unlink(s.tmp.c_str());
        return e;
    }
    return s;
}

}  // namespace

Status install_files(const UpdateFiles& files, const fs::path& folder) {
    // Both programs are written in full before either replaces its old copy.
    std::vector<Staged> staged;
    for (auto [name, bytes] : {std::pair{CLI_FILE, &files.cli}, std::pair{APP_FILE, &files.app}}) {
        auto s = stage(folder, name, *bytes);
        if (!s) {
            discard(staged);
            return std::move(s).error().context("installing the update");
        }
        staged.push_back(*s);
    }
    // The app goes last: until it is in place, a restart runs the old one.
    for (size_t i = 0; i < staged.size(); ++i) {
        if (::rename(staged[i].tmp.c_str(), staged[i].target.c_str()) != 0) {
            Error e = os_error("replacing " + staged[i].target.string());
            discard({staged.begin() + long(i), staged.end()});
            return std::move(e).context("installing the update");
        }
    }
    // The renames reach the disk with the folder.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

Status install_update_into(const ReadyUpdate& update, const PublicKey& key, const fs::path& folder) {
    // Nothing of the archive is read, let alone written, before its signature holds.
    NV_TRY(verify_signature(update.archive, update.signature, key, update.version));
    NV_TRY_ASSIGN(UpdateFiles files, unpack_update(update.archive));
    return install_files(files, folder);
}

}  // namespace noverra::app::updates
