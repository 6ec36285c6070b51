#include <time.h>

#include <optional>

#include "noverra/chats.hpp"
#include "noverra/dashboard.hpp"
#include "noverra/import.hpp"

namespace noverra {

namespace {

// Unix seconds of a chat's start ("2025-03-14T09:05:00Z", "2025-03-14T09:05:00.5+01:00");
// none when the text is not one. A blank in place of the "T" is not taken here.
std::optional<int64_t> chat_start_seconds(std::string_view s) {
    if (s.size() > 10 && s[10] == ' ') return std::nullopt;
    return parse_rfc3339(s);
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
        titles.emplace(chat, chat_title(title, prompt, chat));
        started.emplace(chat, std::move(start));
    }

    // Chats that share a title are told apart by their start time. The counts
    // are all taken before any title changes.
    std::unordered_map<std::string, size_t> carriers;
    for (const auto& [chat, title] : titles) ++carriers[title];
    for (auto& [chat, title] : titles) {
        if (carriers[title] < 2) continue;
        const auto& start = started[chat];
        if (!start) continue;
        auto unix_seconds = chat_start_seconds(*start);
        if (!unix_seconds) continue;
        auto when = local_minute(*unix_seconds);
        if (when) title += " \u00b7 " + *when;
    }
    return titles;
}

}  // namespace noverra
