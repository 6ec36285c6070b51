// Where Claude Code keeps its project folders, how it names them, and which
// working directories are scratch locations that are never imported.
#include <system_error>

#include "noverra/import.hpp"
#include "noverra/platform.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace fs = std::filesystem;

namespace {

// Deliberately limited to ASCII: accented letters and other scripts count as non-alphanumeric and
// are encoded as dashes.
bool is_ascii_alnum(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_hex_run(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Checks the 8-4-4-4-12 layout; hex digits of either case pass. The length test comes first
// because the fixed positions below are indexed directly.
bool is_hyphenated_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t at : {8, 13, 18, 23})
        if (s[at] != '-') return false;
    return is_hex_run(s.substr(0, 8)) && is_hex_run(s.substr(9, 4)) && is_hex_run(s.substr(14, 4)) &&
           is_hex_run(s.substr(19, 4)) && is_hex_run(s.substr(24, 12));
}

}  // namespace

// CLAUDE_CONFIG_DIR takes precedence over the home folder; with neither, the result is relative to
// the working directory.
fs::path claude_projects_dir() {
    if (auto v = env_var("CLAUDE_CONFIG_DIR")) return fs::path(*v) / "projects";
    if (auto home = home_dir()) return *home / ".claude" / "projects";
    return fs::path(".claude") / "projects";
}

// Writes one character per code point, not per byte: "/home/é_x" becomes "-home---x". Different
// paths can share an encoding ("a.b" and "a-b"), so the text alone cannot be turned back;
// resolve_encoded_dir searches the disk instead.
std::string encode_project_dir(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    size_t i = 0;
    while (i < path.size()) {
        char32_t c = next_code_point(path, i);
        out += is_ascii_alnum(c) ? static_cast<char>(c) : '-';
    }
    return out;
}

// Ends the text in exactly one slash, so that prefix tests match whole folder names: "/tmp"
// becomes "/tmp/" and matches, while "/tmpfoo/" does not. Empty text becomes "/".
std::string normalize_dir_text(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    while (!out.empty() && out.back() == '/') out.pop_back();
    out += '/';
    return out;
}

bool is_scratch_dir(std::string_view path) {
    std::string p = normalize_dir_text(path);
    for (std::string_view prefix : {"/tmp/", "/private/tmp/", "/var/folders/", "/private/var/folders/"})
        if (starts_with(p, prefix)) return true;
    if (starts_with(p, normalize_dir_text(path_text(temp_dir())))) return true;
    if (p.find("/Library/Application Support/Claude/scratch-workspaces/") != std::string::npos) return true;
    std::string lower = to_lower_full(p);
    // Drive-letter paths are compared in lower case.
    if (lower.size() >= 2 && lower[1] == ':')
        return lower.find("/appdata/local/temp/") != std::string::npos ||
               lower.find("/appdata/roaming/claude/scratch-workspaces/") != std::string::npos;
    return false;
}

// Walks down from base, matching real folder names against the encoded text, and backtracks from
// dead ends. For "-home-my-app" it may enter "home" and then "my", fail to find "app", and go on
// to a folder "my-app". If several paths fit, the first in listing order wins.
std::optional<fs::path> resolve_encoded_dir(const fs::path& base, std::string_view rest) {
    if (rest.empty()) return base;
    if (rest.front() != '-') return std::nullopt;
    std::string_view r = rest.substr(1);
    std::error_code ec;
    fs::directory_iterator it(base, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().native();
        std::string e = encode_project_dir(utf8_lossy(name));
        // A name must use up the whole text or stop right before a dash, so "my" does not match
        // "myapp".
        if (!starts_with(r, e) || (r.size() != e.size() && r[e.size()] != '-')) continue;
        fs::path next = base / name;
        std::error_code dir_ec;
        if (!fs::is_directory(next, dir_ec)) continue;
        if (auto found = resolve_encoded_dir(next, r.substr(e.size()))) return found;
    }
    return std::nullopt;
}

// Accepts the hyphenated form, alone, in braces or after "urn:uuid:", and 32 bare hex digits.
bool is_uuid_text(std::string_view s) {
    if (starts_with(s, "urn:uuid:")) return is_hyphenated_uuid(s.substr(9));
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') return is_hyphenated_uuid(s.substr(1, 36));
    if (s.size() == 32) return is_hex_run(s);
    return is_hyphenated_uuid(s);
}

}  // namespace noverra
