/*
 * Finds the user's and the system's folders from the environment, with fallbacks. The folder
 * lookups read variables through env_var and treat an empty one as unset. app_support_dir builds
 * on home_dir and has no value when that finds nothing, while temp_dir always has an answer.
 */
#include "noverra/platform.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace noverra {

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::filesystem::path> home_dir() {
    if (auto h = env_var("HOME"); h && !h->empty()) return std::filesystem::path(*h);
    // The system may give no size and return -1, hence the fixed fallback.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* out = nullptr;
    // A user without an entry is no error: the call returns 0 and leaves out null, so both are
    // tested.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir &&
        out->pw_dir[0])
        return std::filesystem::path(out->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> app_support_dir() {
#ifdef __APPLE__
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / "Library/Application Support";
#else
    // A relative path is ignored, as it would depend on the current folder.
    if (auto x = env_var("XDG_DATA_HOME"); x && !x->empty() && x->front() == '/')
        return std::filesystem::path(*x);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local/share";
#endif
}

std::filesystem::path temp_dir() {
    if (auto t = env_var("TMPDIR"); t && !t->empty()) return std::filesystem::path(*t);
    return "/tmp";
}

std::optional<std::filesystem::path> current_dir(std::string* error) {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) {
        if (error) *error = ec.message();
        return std::nullopt;
    }
    return p;
}

}  // namespace noverra
