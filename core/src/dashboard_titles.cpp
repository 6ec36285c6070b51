/*
 * Builds a display title for each chat that the given ideas came from, keyed by chat id. One pass
 * looks up each distinct chat once and keeps its title and its start text. A second pass finds
 * titles carried by two or more chats and appends the start time, which is parsed strictly to Unix
 * seconds and then written in local time. A start that is absent or can't be parsed leaves the
 * title as it was.
 */
#include <time.h>

#include <optional>

#include "noverra/chats.hpp"
#include "noverra/dashboard.hpp"

namespace noverra {

namespace {

// Reads exactly n decimal digits at position at; signs and blanks fail. The value in out counts
// only when the result is true, since a failure midway leaves a partial number there.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t k = at; k < at + n; ++k) {
        if (s[k] < '0' || s[k] > '9') return false;
        out = out * 10 + (s[k] - '0');
    }
    return true;
}

// Days since 1970-01-01. The year is counted from March, so a leap day falls at its end and needs
// no special case. For 2025-03-14, era is 5, yoe 25, doy 13 and doe 9144, giving 730485 + 9144 -
// 719468 = 20161.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Unix seconds of an RFC 3339 date and time ("2025-03-14T09:05:00Z",
// "2025-03-14T09:05:00.5+01:00"); none when the text is not one.
std::optional<int64_t> parse_rfc3339(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The size test must come before the separators are indexed; 19 characters cover everything up
    // to the seconds.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return std::nullopt;
    static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month range is tested first because it guards the index into month_days, whose February
    // entry allows 29 for the leap test to settle.
    if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        // Fraction digits are skipped, not rounded, but a point needs at least one after it.
        size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return std::nullopt;
    }
    int64_t offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // A leap second still belongs to its minute.
    if (second == 60) second = 59;
    // The offset is subtracted to reach UTC: 09:05:00+01:00 on 2025-03-14 becomes 08:05:00 UTC, or
    // 1741939500.
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second - offset;
}

// "YYYY-MM-DD HH:MM" in the computer's time zone.
std::optional<std::string> local_minute(int64_t unix_seconds) {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm local {};
    if (!localtime_r(&t, &local)) return std::nullopt;
    char buf[32];
    if (strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local) == 0) return std::nullopt;
    return std::string(buf);
}

}  // namespace

Result<std::unordered_map<std::string, std::string>> origin_chat_titles(Database& db,
                                                                         const std::vector<Memory>& ideas) {
    std::unordered_map<std::string, std::string> titles;
    std::unordered_map<std::string, std::optional<std::string>> started;
    std::optional<Statement> query;
    for (const auto& m : ideas) {
        if (!m.origin_session || titles.count(*m.origin_session)) continue;
        const std::string& chat = *m.origin_session;
        // Prepared at the first chat found, then reused, so ideas without an origin chat cost no
        // query.
        if (!query) {
            NV_TRY_ASSIGN(Statement st, db.prepare("SELECT title, first_prompt, started_at FROM sessions WHERE id = ?1"));
            query.emplace(std::move(st));
        }
        query->reset();
        NV_TRY(query->bind(1, chat));
        NV_TRY_ASSIGN(bool row, query->step());
        std::optional<std::string> title, prompt, start;
        if (row) {
            NV_TRY_ASSIGN(title, query->get_opt_text(0));
            NV_TRY_ASSIGN(prompt, query->get_opt_text(1));
            NV_TRY_ASSIGN(start, query->get_opt_text(2));
        }
        // Without a row, title and prompt are both empty and the chat id is all chat_title has to
        // work with.
        titles.emplace(chat, chat_title(title, prompt, chat));
        started.emplace(chat, std::move(start));
    }

    // Chats that share a title are told apart by their start time. The counts
    // are all taken before any title changes.
    std::unordered_map<std::string, size_t> carriers;
    for (const auto& [chat, title] : titles) ++carriers[title];
    for (auto& [chat, title] : titles) {
        // The lookup uses the title before its own suffix is added, so it still matches the key
        // that was counted.
        if (carriers[title] < 2) continue;
        const auto& start = started[chat];
        if (!start) continue;
        auto unix_seconds = parse_rfc3339(*start);
        if (!unix_seconds) continue;
        auto when = local_minute(*unix_seconds);
        if (when) title += " \u00b7 " + *when;
    }
    return titles;
}

}  // namespace noverra
