#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "integration/internal.hpp"
#include "noverra/platform.hpp"
#include "noverra/text.hpp"

namespace noverra::app {

namespace fs = std::filesystem;
using SortedJson = nlohmann::json;  // members come out in byte order of their keys

namespace {

Error os_error(const std::string& doing, int e = errno) { return Error(std::strerror(e)).context(doing); }

// The file's text, none when it does not exist. Any other failure is an error:
// a file that is there but unreadable must never be taken for an empty one, or
// the user's whole configuration would be overwritten.
Result<std::optional<std::string>> read_settings_text(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return os_error("reading " + path.string());
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            Error e = os_error("reading " + path.string());
            ::close(fd);
            return e;
        }
    }
    ::close(fd);
    if (!is_valid_utf8(text)) return Error("the file is not UTF-8 text").context("reading " + path.string());
    return std::optional<std::string>(std::move(text));
}

struct Parsed {
    SortedJson doc;
    bool existed = false;
};

Result<Parsed> read_settings(const fs::path& path) {
    NV_TRY_ASSIGN(auto text, read_settings_text(path));
    Parsed p;
    p.existed = text.has_value();
    if (!text || trim_unicode(*text).empty()) {
        p.doc = SortedJson::object();
        return p;
    }
    try {
        p.doc = SortedJson::parse(*text);
    } catch (const SortedJson::exception& e) {
        return Error(e.what()).context(path.string() + " is not valid JSON; not touching it");
    }
    return p;
}

// Where the text is written: through a link to the file it names, so a settings
// file kept elsewhere (a dotfiles folder) stays where the user put it.
fs::path write_target(const fs::path& settings) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(settings, ec))) return settings;
    fs::path real = fs::weakly_canonical(settings, ec);
    return ec ? settings : real;
}

// The temporary name is this process's own, so two writers never share it.
Status replace_settings_file(const fs::path& target, const std::string& text) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = target;
    tmp += std::string(".noverra-tmp.").append(std::to_string(::getpid())).append(".").append(std::to_string(counter++));
    return replace_file(target, text, tmp);
}

}  // namespace

namespace integration {

bool settings_allow_tools(const fs::path& settings) {
    auto parsed = read_settings(settings);
    if (!parsed || !parsed->existed) return false;
    const SortedJson& doc = parsed->doc;
    if (!doc.is_object()) return false;
    auto perms = doc.find("permissions");
    if (perms == doc.end() || !perms->is_object()) return false;
    auto allow = perms->find("allow");
    if (allow == perms->end() || !allow->is_array()) return false;
    for (const auto& v : *allow)
        if (v.is_string() && v.get_ref<const std::string&>() == TOOL_PERMISSION) return true;
    return false;
}

}  // namespace integration

fs::path claude_settings_path() {
    if (auto dir = env_var("CLAUDE_CONFIG_DIR")) return fs::path(*dir) / "settings.json";
    return claude_home() / ".claude" / "settings.json";
}

Status set_tools_permission(bool allow) {
    const fs::path path = claude_settings_path();
    NV_TRY_ASSIGN(Parsed parsed, read_settings(path));
    SortedJson& doc = parsed.doc;
    if (!doc.is_object()) return Error("settings.json is not a JSON object");
    // A member that is there with null is there, and of the wrong type.
    if (!doc.contains("permissions")) doc["permissions"] = SortedJson::object();
    SortedJson& perms = doc["permissions"];
    if (!perms.is_object()) return Error("permissions is not an object");
    if (!perms.contains("allow")) perms["allow"] = SortedJson::array();
    SortedJson& list = perms["allow"];
    if (!list.is_array()) return Error("permissions.allow is not a list");

    auto is_entry = [](const SortedJson& v) {
        return v.is_string() && v.get_ref<const std::string&>() == TOOL_PERMISSION;
    };
    bool present = std::any_of(list.begin(), list.end(), is_entry);
    if (present == allow) return {};
    if (allow) {
        list.push_back(TOOL_PERMISSION);
    } else {
        SortedJson kept = SortedJson::array();
        for (auto& v : list)
            if (!is_entry(v)) kept.push_back(std::move(v));
        list = std::move(kept);
    }

    const fs::path target = write_target(path);
    if (parsed.existed) {
        fs::path backup = path;
        backup.replace_extension("json.noverra-backup");
        std::error_code ec;
        fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
        if (ec) return Error(ec.message()).context("copying " + path.string() + " to " + backup.string());
    }
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error(ec.message()).context("creating " + target.parent_path().string());
    return replace_settings_file(target, doc.dump(2, ' ', false, SortedJson::error_handler_t::replace) + "\n");
}

}  // namespace noverra::app
