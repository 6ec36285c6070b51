// Reading and writing the front matter of Claude Code's memory files, and the
// content hash that ties an imported idea to its file.
#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "import/internal.hpp"
#include "noverra/db.hpp"
#include "noverra/import.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace fs = std::filesystem;

namespace import_detail {

// The returned lines and body are views into text, so the caller must keep it alive. "---\nname:
// x\n---\nbody" gives the lines "" and "name: x" and the body "\nbody"; the first line is whatever
// follows the opening dashes.
std::optional<FrontMatterSplit> split_front_matter(std::string_view text) {
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    std::string_view t = text;
    while (t.substr(0, BOM.size()) == BOM) t.remove_prefix(BOM.size());
    if (t.substr(0, 3) != "---") return std::nullopt;
    std::string_view rest = t.substr(3);
    size_t close = rest.find("\n---");
    if (close == std::string_view::npos) return std::nullopt;
    FrontMatterSplit split;
    split.body = rest.substr(close + 4);
    while (!split.body.empty() && split.body.front() == '-') split.body.remove_prefix(1);
    std::string_view front = rest.substr(0, close);
    // The bound is inclusive so that empty front matter still gives one empty line. The last line
    // has no line feed, so nl becomes front.size() and the next i ends the loop.
    for (size_t i = 0; i <= front.size();) {
        size_t nl = std::min(front.find('\n', i), front.size());
        std::string_view line = front.substr(i, nl - i);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        split.lines.push_back(line);
        i = nl + 1;
    }
    return split;
}

}  // namespace import_detail

namespace {

std::string_view strip_both_ends(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// Needs a non-empty value, since it looks at the first character; parse_memory_file skips empty
// ones beforehand. A double-quoted value is read as a JSON string, with escapes decoded. If that
// fails, only the outer quotes are removed.
std::string decode_value(const std::string& v) {
    if (v.front() == '"') {
        auto j = nlohmann::json::parse(v, nullptr, false);
        if (j.is_string()) return j.get<std::string>();
        return std::string(strip_both_ends(v, '"'));
    }
    // Unquoted values also come through here. No escapes are decoded, so a doubled single quote
    // inside the text stays doubled.
    return std::string(strip_both_ends(v, '\''));
}

bool is_memory_type(std::string_view t) {
    return t == "user" || t == "feedback" || t == "project" || t == "reference";
}

}  // namespace

// 64-bit FNV-1a, written as 16 lower-case hex digits with leading zeros. Hashes compare as text,
// so a change to the algorithm or the padding would make unchanged files look different from
// hashes already kept.
std::string source_hash_text(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    // Taken as unsigned so that bytes from 0x80 up are not sign-extended before the XOR.
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 0x100000001b3ULL;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// Always gives a result: without front matter the whole text is the body, and name and type have
// fallbacks.
ParsedMemoryFile parse_memory_file(std::string_view text, std::string_view file_name) {
    std::map<std::string, std::string, std::less<>> keys;
    std::string_view body_source = text;
    if (auto split = import_detail::split_front_matter(text)) {
        body_source = split->body;
        for (std::string_view line : split->lines) {
            std::string trimmed = trim_unicode(line);
            // Only the first colon separates, so "description: a: b" keeps "a: b" as its value.
            size_t colon = trimmed.find(':');
            if (colon == std::string::npos) continue;
            std::string key = trim_unicode(std::string_view(trimmed).substr(0, colon));
            std::string value = trim_unicode(std::string_view(trimmed).substr(colon + 1));
            // Skipped before the duplicate check, so an empty "name:" does not block a later line
            // that has a value. This also drops bare parents such as "metadata:".
            if (value.empty()) continue;
            // The first line with a key wins, nested under "metadata:" or not.
            if (keys.count(key)) continue;
            keys.emplace(std::move(key), decode_value(value));
        }
    }
    ParsedMemoryFile out;
    if (auto it = keys.find("name"); it != keys.end()) {
        out.name = it->second;
    } else {
        // The fallback name drops every trailing ".md", so "notes.md.md" becomes "notes".
        std::string_view n = file_name;
        while (n.size() >= 3 && n.substr(n.size() - 3) == ".md") n.remove_suffix(3);
        out.name = std::string(n);
    }
    if (auto it = keys.find("description"); it != keys.end()) out.description = it->second;
    auto type = keys.find("type");
    // A missing or unknown type becomes "project".
    out.type = type != keys.end() && is_memory_type(type->second) ? type->second : "project";
    if (auto it = keys.find("originSessionId"); it != keys.end()) out.origin_session = it->second;
    if (auto it = keys.find("modified"); it != keys.end()) out.modified = it->second;
    out.body = trim_unicode(body_source);
    return out;
}

// Resolving needs the path to exist; when it fails, the path is returned as given rather than as
// an error.
std::string canonical_path_text(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return path_text(ec ? path : canonical);
}

// Leaves simple text bare and writes the rest as a JSON string, the form decode_value reads back.
// "my note-2" stays bare, while "a: b", "-x" and empty text are quoted.
std::string front_matter_value(std::string_view text, bool always_quote) {
    auto plain_char = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
               c == '.' || c == '_' || c == '-';
    };
    auto alnum = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The first character must be a letter or digit, so text starting with a dash, dot or space is
    // quoted although those characters are allowed further on.
    bool plain = !always_quote && !text.empty() && alnum(static_cast<unsigned char>(text.front()));
    for (size_t i = 0; plain && i < text.size(); ++i) plain = plain_char(static_cast<unsigned char>(text[i]));
    if (plain) return std::string(text);
    std::string out = "\"";
    append_json_escaped(out, text);
    out += '"';
    return out;
}

}  // namespace noverra
