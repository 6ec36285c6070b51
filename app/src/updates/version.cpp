/*
 * Parses semantic versions and orders them. Parsing cuts the text from the right, first the build
 * part, then the pre-release, and requires exactly three numbers in what is left. Comparison
 * relies on the checks made while parsing, so it expects versions that came from parse_version.
 */
#include <algorithm>
#include <charconv>

#include "updates/internal.hpp"

namespace noverra::app::updates {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits without a leading zero, within 64 bits.
std::optional<uint64_t> numeric(std::string_view s) {
    // "0" passes and "01" does not.
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number past 64 bits, such as 18446744073709551616, sets `ec` and is refused rather than
    // wrapped.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Empty parts are kept, so "1..2" gives three parts and the callers' checks can refuse the middle
// one.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    // The build part goes first because it may contain a dash itself, as in "1.2.3+a-b". It is
    // checked and then dropped, so it has no influence on precedence.
    if (size_t plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split_dots(text.substr(plus + 1)))
            if (!is_identifier(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    std::string_view pre;
    // Only the first dash separates: "1.0.0-x-y" has the pre-release "x-y".
    if (size_t dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        // An empty `pre` means a release further down, so "1.2.3-" must be refused here.
        if (pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3) return std::nullopt;
    Version v;
    auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (!pre.empty()) {
        for (auto id : split_dots(pre)) {
            // An all-digit identifier must also pass numeric(), so "beta.01" is refused;
            // compare_versions depends on this.
            if (!is_identifier(id) || (is_digits(id) && !numeric(id))) return std::nullopt;
            v.pre.emplace_back(id);
        }
    }
    return v;
}

int compare_versions(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A release ranks above its pre-releases.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const std::string &x = a.pre[i], &y = b.pre[i];
        bool xn = is_digits(x), yn = is_digits(y);
        if (xn && yn) {
            // Compared as numbers, beta.2 ranks below beta.10, which text order would reverse.
            // Both values can be dereferenced because parse_version admits no digits that
            // numeric() rejects.
            auto vx = numeric(x), vy = numeric(y);
            if (*vx != *vy) return *vx < *vy ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (a.pre.size() == b.pre.size()) return 0;
    // With all shared identifiers equal, the shorter list ranks lower: 1.0.0-beta comes before
    // 1.0.0-beta.1.
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace noverra::app::updates
