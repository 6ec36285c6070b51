// The time texts and calendar arithmetic, over any input:
// - an RFC 3339 text that parses gives the instant the C library's timegm gives
//   for its fields, less its offset; fractions never change it;
// - every instant is written in the store's fixed 20-character form, which
//   parses back to it (instants beyond the four-digit years to the nearest end);
// - civil dates and day numbers convert both ways without loss over the range
//   the usage report and scan hand them.
// The first eight bytes are an instant and a day number, the rest is the text.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "noverra/db.hpp"
#include "noverra/import.hpp"
#include "usage/dates.hpp"

namespace {

constexpr int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z

int digits(std::string_view s, size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// The instant of a text that parsed, worked out by the C library from its fields.
int64_t expected_instant(std::string_view s) {
    tm t{};
    t.tm_year = digits(s, 0, 4) - 1900;
    t.tm_mon = digits(s, 5, 2) - 1;
    t.tm_mday = digits(s, 8, 2);
    t.tm_hour = digits(s, 11, 2);
    t.tm_min = digits(s, 14, 2);
    t.tm_sec = digits(s, 17, 2);
    if (t.tm_sec == 60) t.tm_sec = 59;  // a leap second counts as the second before it
    int64_t at = static_cast<int64_t>(timegm(&t));
    char zone = s.back();
    if (zone != 'Z' && zone != 'z') {
        int offset = digits(s, s.size() - 5, 2) * 3600 + digits(s, s.size() - 2, 2) * 60;
        at -= s[s.size() - 6] == '-' ? -offset : offset;
    }
    return at;
}

void check_text(std::string_view s) {
    auto got = noverra::parse_rfc3339(s);
    if (!got) return;
    if (*got != expected_instant(s)) std::abort();
    // Without its fraction the text means the same instant.
    if (s.size() > 19 && s[19] == '.') {
        size_t end = s.find_first_not_of("0123456789", 20);
        std::string plain = std::string(s.substr(0, 19)) + std::string(s.substr(end));
        if (noverra::parse_rfc3339(plain) != got) std::abort();
    }
    // A text already in the store's form is written back unchanged.
    std::string stored = noverra::format_timestamp(*got);
    if (s.size() == 20 && s[10] == 'T' && s[19] == 'Z' && s.substr(17, 2) != "60" && stored != s) std::abort();
}

void check_instant(int64_t at) {
    std::string t = noverra::format_timestamp(at);
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
        std::abort();
    int64_t want = at < kFirst ? kFirst : at > kLast ? kLast : at;
    if (noverra::parse_rfc3339(t) != want) std::abort();
}

void check_day(int32_t day) {
    namespace ud = noverra::usage_dates;
    auto date = ud::civil_from_days(day);
    if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) std::abort();
    if (ud::days_from_civil(date.year, date.month, date.day) != day) std::abort();
    // The next day is the next date.
    auto next = ud::civil_from_days(int64_t{day} + 1);
    bool same_month = next.year == date.year && next.month == date.month && next.day == date.day + 1;
    bool new_month = next.day == 1 && ((next.year == date.year && next.month == date.month + 1) ||
                                       (next.year == date.year + 1 && next.month == 1 && date.month == 12));
    if (!same_month && !new_month) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 8) {
        int64_t at;
        std::memcpy(&at, data, sizeof at);
        check_instant(at);
        int32_t day;
        std::memcpy(&day, data + 4, sizeof day);
        check_day(day);
    }
    check_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (size > 8) check_text(std::string_view(reinterpret_cast<const char*>(data) + 8, size - 8));
    return 0;
}
