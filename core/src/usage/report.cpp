#include <time.h>

#include <algorithm>
#include <map>
#include <unordered_map>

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

namespace {

// The transcript files: which chat each belongs to and its folder's project.
struct UsageFile {
    std::string session_id;
    std::optional<int64_t> dir_project;
    std::optional<int64_t> own_project;  // the chat's own, from its row in the store
    bool known = false;
    std::optional<size_t> chat;  // set once the file has a row in the window
};

struct DayRows {
    UsageTotals sums;
    std::vector<size_t> chats;  // chat positions, one per row: made distinct at the end
};

}  // namespace

// The rows are read once, in the table's order, and summed here: grouping them in
// SQL by day and again by chat joined every row to its file, chat and folder.
// Texts of a row are read in place and copied only when they are kept.
Result<UsageReport> build_usage_report(Database& db, std::optional<uint32_t> days) {
    UsageReport r;
    std::string start = start_day(days);

    // Each file with its folder's project and what the store knows of its chat,
    // which all files of the chat share: the chat's own project comes before its
    // folder's; it is known when it is in the store and neither it nor its
    // project is removed.
    std::unordered_map<std::string, UsageFile> files;
    {
        NV_TRY_ASSIGN(Statement st,
                      db.prepare("SELECT f.path, f.session_id, nd.project_id, s.id IS NOT NULL, s.project_id, "
                                 "s.hidden_at IS NULL AND NOT EXISTS (SELECT 1 FROM projects p WHERE p.id = s.project_id "
                                 "AND p.hidden_at IS NOT NULL) FROM usage_files f "
                                 "LEFT JOIN native_dirs nd ON nd.dir = f.dir LEFT JOIN sessions s ON s.id = f.session_id"));
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(std::string path, st.get_text(0));
            UsageFile f;
            NV_TRY_ASSIGN(f.session_id, st.get_text(1));
            NV_TRY_ASSIGN(f.dir_project, st.get_opt_int(2));
            NV_TRY_ASSIGN(bool in_store, st.get_bool(3));
            if (in_store) {
                NV_TRY_ASSIGN(f.own_project, st.get_opt_int(4));
                NV_TRY_ASSIGN(f.known, st.get_bool(5));
            }
            files.emplace(std::move(path), std::move(f));
        }
    }

    // The chats in the order their first row came; `chats` of a day and of a
    // file are positions in this list.
    std::vector<UsageChat> chats;
    chats.reserve(files.size());
    std::vector<std::optional<int64_t>> own_projects;
    std::unordered_map<std::string_view, size_t> chat_index;  // views of UsageFile::session_id
    std::map<std::string, DayRows, std::less<>> by_day;
    {
        // Every day needs no condition; a window reads through the index of days.
        NV_TRY_ASSIGN(Statement st,
                      db.prepare(days ? "SELECT path, day, model, input, cache_write, output, cache_read, calls "
                                        "FROM usage_daily WHERE day >= ?1"
                                      : "SELECT path, day, model, input, cache_write, output, cache_read, calls "
                                        "FROM usage_daily"));
        if (days) NV_TRY(st.bind(1, start));
        std::string path;
        UsageFile* file = nullptr;
        DayRows* day_rows = nullptr;
        std::string_view day_key;  // the key of day_rows, held by the map
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            // Rows come grouped by file; a row whose file is unknown is left out, as a join would.
            NV_TRY_ASSIGN(std::string_view row_path, st.get_text_view(0));
            if (!file || row_path != path) {
                path.assign(row_path);
                auto it = files.find(path);
                file = it == files.end() ? nullptr : &it->second;
                if (!file) continue;
            }
            if (!file->chat) {
                auto [it, added] = chat_index.try_emplace(file->session_id, chats.size());
                if (added) {
                    chats.emplace_back();
                    chats.back().id = file->session_id;
                    chats.back().known = file->known;
                    own_projects.push_back(file->own_project);
                }
                file->chat = it->second;
            }
            UsageChat& c = chats[*file->chat];
            NV_TRY_ASSIGN(std::string_view day, st.get_text_view(1));
            UsageTotals t;
            NV_TRY_ASSIGN(int64_t input, st.get_int(3));
            NV_TRY_ASSIGN(int64_t cache_write, st.get_int(4));
            t.input_new = add_capped(input, cache_write);
            NV_TRY_ASSIGN(t.output, st.get_int(5));
            NV_TRY_ASSIGN(t.cache_read, st.get_int(6));
            NV_TRY_ASSIGN(t.calls, st.get_int(7));
            add_sums(c.sums, t);
            if (c.first_day.empty() || day < c.first_day) c.first_day.assign(day);
            if (day > c.last_day) c.last_day.assign(day);
            // A chat has a model or two: a look through its list is the cheapest set.
            NV_TRY_ASSIGN(std::string_view model, st.get_text_view(2));
            if (std::find(c.models.begin(), c.models.end(), model) == c.models.end()) c.models.emplace_back(model);
            // The folder's project of any of the chat's files in the window; the largest id, as MAX would pick.
            if (file->dir_project && (!c.project_id || *c.project_id < *file->dir_project))
                c.project_id = file->dir_project;
            // A file's rows come day after day, a day's models one after the other.
            if (!day_rows || day != day_key) {
                auto it = by_day.find(day);
                if (it == by_day.end()) it = by_day.emplace(std::string(day), DayRows{}).first;
                day_rows = &it->second;
                day_key = it->first;
            }
            add_sums(day_rows->sums, t);
            day_rows->chats.push_back(*file->chat);
        }
    }
    for (auto& [day, d] : by_day) {
        std::sort(d.chats.begin(), d.chats.end());
        int64_t distinct = std::unique(d.chats.begin(), d.chats.end()) - d.chats.begin();
        r.days.push_back(UsageDay{day, d.sums, distinct});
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

    for (size_t i = 0; i < chats.size(); ++i) {
        UsageChat& c = chats[i];
        if (own_projects[i]) c.project_id = own_projects[i];
        if (c.project_id) {
            auto it = project_names.find(*c.project_id);
            if (it != project_names.end()) c.project_name = it->second;
        }
    }

    // Chat ids are distinct, so the order is total: the chats are sorted as
    // positions and moved once into the report.
    std::vector<size_t> order(chats.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<int64_t> weights(chats.size());
    for (size_t i = 0; i < chats.size(); ++i) weights[i] = weight(chats[i].sums);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (weights[a] != weights[b]) return weights[a] > weights[b];
        return chats[a].id < chats[b].id;
    });

    std::map<std::optional<int64_t>, size_t> project_index;
    for (size_t i : order) {
        const UsageChat& c = chats[i];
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
    if (order.size() > MAX_USAGE_CHATS) order.resize(MAX_USAGE_CHATS);
    r.chats.reserve(order.size());
    for (size_t i : order) r.chats.push_back(std::move(chats[i]));
    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT title, first_prompt FROM sessions WHERE id = ?1"));
        for (auto& c : r.chats) {
            st.reset();
            NV_TRY(st.bind(1, c.id));
            NV_TRY_ASSIGN(bool row, st.step());
            std::optional<std::string> title, first_prompt;
            if (row) {
                NV_TRY_ASSIGN(title, st.get_opt_text(0));
                NV_TRY_ASSIGN(first_prompt, st.get_opt_text(1));
            }
            c.title = chat_title(title, first_prompt, c.id);
        }
    }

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
