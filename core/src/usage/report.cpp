#include <time.h>

#include <algorithm>
#include <map>

#include "noverra/chats.hpp"
#include "noverra/db.hpp"
#include "noverra/usage.hpp"
#include "usage/dates.hpp"

namespace noverra {

namespace {

// The first day of the period as YYYY-MM-DD; "0000-00-00" (before every day) for
// all the time, and also when the period reaches back before the year 0.
std::string start_day(std::optional<uint32_t> days) {
    if (!days) return "0000-00-00";
    int64_t span = std::max<int64_t>(*days, 1);
    tzset();
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    int64_t year = int64_t{local.tm_year} + 1900;
    int64_t today = usage_dates::days_from_civil(year, static_cast<unsigned>(local.tm_mon + 1),
                                                 static_cast<unsigned>(local.tm_mday));
    auto start = usage_dates::civil_from_days(today - (span - 1));
    if (start.year < 0) return "0000-00-00";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(start.year), start.month, start.day);
    return buf;
}

Status read_sums(const Statement& st, int first, UsageTotals& t) {
    NV_TRY_ASSIGN(t.input_new, st.get_int(first));
    NV_TRY_ASSIGN(t.output, st.get_int(first + 1));
    NV_TRY_ASSIGN(t.cache_read, st.get_int(first + 2));
    NV_TRY_ASSIGN(t.calls, st.get_int(first + 3));
    return {};
}

// Sums of absurd counts stop at the largest value instead of wrapping.
int64_t add_capped(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
    return out;
}

void add_sums(UsageTotals& into, const UsageTotals& t) {
    into.input_new = add_capped(into.input_new, t.input_new);
    into.output = add_capped(into.output, t.output);
    into.cache_read = add_capped(into.cache_read, t.cache_read);
    into.calls = add_capped(into.calls, t.calls);
}

// The size used for ordering chats and projects; the cache reads play no part.
int64_t weight(const UsageTotals& t) { return add_capped(t.input_new, t.output); }

nlohmann::ordered_json sums_json(nlohmann::ordered_json j, const UsageTotals& t) {
    j["input_new"] = t.input_new;
    j["output"] = t.output;
    j["cache_read"] = t.cache_read;
    j["calls"] = t.calls;
    return j;
}

template <class T>
nlohmann::ordered_json opt_json(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

Result<UsageReport> build_usage_report(Database& db, std::optional<uint32_t> days) {
    UsageReport r;
    std::string start = start_day(days);

    {
        NV_TRY_ASSIGN(Statement st,
                      db.prepare("SELECT d.day, SUM(d.input + d.cache_write), SUM(d.output), SUM(d.cache_read), "
                                 "SUM(d.calls), COUNT(DISTINCT f.session_id) "
                                 "FROM usage_daily d JOIN usage_files f ON f.path = d.path "
                                 "WHERE d.day >= ?1 GROUP BY d.day ORDER BY d.day"));
        NV_TRY(st.bind(1, start));
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            UsageDay day;
            NV_TRY_ASSIGN(day.day, st.get_text(0));
            NV_TRY(read_sums(st, 1, day.sums));
            NV_TRY_ASSIGN(day.chats, st.get_int(5));
            r.days.push_back(std::move(day));
        }
    }

    std::map<int64_t, std::string> project_names;
    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT id, name FROM projects"));
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(int64_t id, st.get_int(0));
            NV_TRY_ASSIGN(std::string name, st.get_text(1));
            project_names.emplace(id, std::move(name));
        }
    }

    {
        NV_TRY_ASSIGN(
            Statement st,
            db.prepare("SELECT f.session_id, SUM(d.input + d.cache_write), SUM(d.output), SUM(d.cache_read), "
                       "SUM(d.calls), MIN(d.day), MAX(d.day), GROUP_CONCAT(DISTINCT d.model), "
                       "MAX(CASE WHEN s.hidden_at IS NULL AND NOT EXISTS (SELECT 1 FROM projects p "
                       "WHERE p.id = s.project_id AND p.hidden_at IS NOT NULL) THEN s.id END), "
                       "MAX(s.title), MAX(s.first_prompt), COALESCE(MAX(s.project_id), MAX(nd.project_id)) "
                       "FROM usage_daily d JOIN usage_files f ON f.path = d.path "
                       "LEFT JOIN sessions s ON s.id = f.session_id "
                       "LEFT JOIN native_dirs nd ON nd.dir = f.dir "
                       "WHERE d.day >= ?1 GROUP BY f.session_id"));
        NV_TRY(st.bind(1, start));
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            UsageChat c;
            NV_TRY_ASSIGN(c.id, st.get_text(0));
            NV_TRY(read_sums(st, 1, c.sums));
            NV_TRY_ASSIGN(c.first_day, st.get_text(5));
            NV_TRY_ASSIGN(c.last_day, st.get_text(6));
            NV_TRY_ASSIGN(auto models, st.get_opt_text(7));
            if (models) c.models = split_list(*models);
            NV_TRY_ASSIGN(auto known, st.get_opt_text(8));
            c.known = known.has_value();
            NV_TRY_ASSIGN(auto title, st.get_opt_text(9));
            NV_TRY_ASSIGN(auto first_prompt, st.get_opt_text(10));
            c.title = chat_title(title, first_prompt, c.id);
            NV_TRY_ASSIGN(c.project_id, st.get_opt_int(11));
            if (c.project_id) {
                auto it = project_names.find(*c.project_id);
                if (it != project_names.end()) c.project_name = it->second;
            }
            r.chats.push_back(std::move(c));
        }
    }

    std::stable_sort(r.chats.begin(), r.chats.end(), [](const UsageChat& a, const UsageChat& b) {
        if (weight(a.sums) != weight(b.sums)) return weight(a.sums) > weight(b.sums);
        return a.id < b.id;
    });

    std::map<std::optional<int64_t>, size_t> project_index;
    for (const auto& c : r.chats) {
        add_sums(r.totals, c.sums);
        auto [it, added] = project_index.try_emplace(c.project_id, r.projects.size());
        if (added) r.projects.push_back(UsageProject{c.project_id, c.project_name, {}, 0});
        UsageProject& p = r.projects[it->second];
        add_sums(p.sums, c.sums);
        p.chats += 1;
    }
    std::stable_sort(r.projects.begin(), r.projects.end(), [](const UsageProject& a, const UsageProject& b) {
        if (weight(a.sums) != weight(b.sums)) return weight(a.sums) > weight(b.sums);
        // No project comes before every project id.
        return a.project_id < b.project_id;
    });
    if (r.chats.size() > MAX_USAGE_CHATS) r.chats.resize(MAX_USAGE_CHATS);

    NV_TRY_ASSIGN(r.updated_at, get_setting(db, "usage_updated_at"));
    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT MIN(day) FROM usage_daily"));
        NV_TRY_ASSIGN(bool row, st.step());
        if (row) {
            NV_TRY_ASSIGN(r.since, st.get_opt_text(0));
        }
    }
    return r;
}

nlohmann::ordered_json to_json(const UsageReport& r) {
    using oj = nlohmann::ordered_json;
    oj j;
    j["updated_at"] = opt_json(r.updated_at);
    j["since"] = opt_json(r.since);
    j["totals"] = sums_json(oj::object(), r.totals);
    oj days = oj::array();
    for (const auto& d : r.days) {
        oj e;
        e["day"] = d.day;
        e = sums_json(std::move(e), d.sums);
        e["chats"] = d.chats;
        days.push_back(std::move(e));
    }
    j["days"] = std::move(days);
    oj chats = oj::array();
    for (const auto& c : r.chats) {
        oj e;
        e["id"] = c.id;
        e["title"] = c.title;
        e["project_id"] = opt_json(c.project_id);
        e["project_name"] = opt_json(c.project_name);
        e["first_day"] = c.first_day;
        e["last_day"] = c.last_day;
        e = sums_json(std::move(e), c.sums);
        e["models"] = c.models;
        e["known"] = c.known;
        chats.push_back(std::move(e));
    }
    j["chats"] = std::move(chats);
    oj projects = oj::array();
    for (const auto& p : r.projects) {
        oj e;
        e["project_id"] = opt_json(p.project_id);
        e["name"] = opt_json(p.name);
        e = sums_json(std::move(e), p.sums);
        e["chats"] = p.chats;
        projects.push_back(std::move(e));
    }
    j["projects"] = std::move(projects);
    return j;
}

}  // namespace noverra
