// Sync items: the kinds, the canonical JSON of a record's data and its hash,
// and the snapshot that turns the whole store into items in one pass.
#include <string>
#include <unordered_map>
#include <utility>

#include "noverra/platform.hpp"
#include "noverra/sync.hpp"

namespace noverra {

using json = nlohmann::json;

int kind_position(std::string_view kind) {
    for (int i = 0; i < 5; ++i)
        if (SYNC_KINDS[i] == kind) return i;
    return -1;
}

bool kind_order_less(std::string_view a, std::string_view b) { return kind_position(a) < kind_position(b); }

namespace {

std::optional<std::string> home_text() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    std::string text = home->string();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::string home_relative_key(std::string_view root) {
    const auto home = home_text();
    if (!home) return std::string(root);
    if (root == *home) return "~";
    if (root.size() > home->size() && root.substr(0, home->size()) == *home) {
        const char sep = root[home->size()];
        std::string rest(root.substr(home->size() + 1));
        if (sep == '/') return "~/" + rest;
        if (sep == '\\') {
            for (char& c : rest)
                if (c == '\\') c = '/';
            return "~/" + rest;
        }
    }
    return std::string(root);
}

std::string expand_home(std::string_view key) {
    if (key.empty() || key[0] != '~') return std::string(key);
    const auto home = home_text();
    if (!home) return std::string(key);
    return *home + std::string(key.substr(1));
}

std::string canonical_json(const json& value) {
    // nlohmann's json keeps object keys in a std::map (byte order) and escapes
    // exactly the quotation mark, the backslash and the control characters, with
    // lower-case \u digits; invalid UTF-8 becomes U+FFFD as in the sealed envelope.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string content_hash(const json& data) { return hex_lower(sha256(canonical_json(data))).substr(0, 32); }

void build_outgoing_item(const SyncKey& key, SyncSnapshot& map, std::string kind, std::string natural_key,
                         std::string local_ref, json data, bool live) {
    SyncItem item;
    item.id = sync_item_id(key, kind, natural_key);
    item.hash = content_hash(data);
    item.natural_key = std::move(natural_key);
    item.local_ref = std::move(local_ref);
    item.data = std::move(data);
    item.kind = std::move(kind);
    item.live = live;
    std::string id = item.id;
    map.insert_or_assign(std::move(id), std::move(item));
}

namespace {

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The file name of an imported idea's memory file: after the last separator.
std::optional<std::string> source_name(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    const size_t cut = path->find_last_of("/\\");
    std::string name = cut == std::string::npos ? *path : path->substr(cut + 1);
    if (name.empty()) return std::nullopt;
    return name;
}

struct ProjectInfo {
    std::string key;
    bool is_private = false;
};

}  // namespace

Result<SyncSnapshot> snapshot_items(Database& db, const SyncKey& key) {
    SyncSnapshot map;

    std::unordered_map<int64_t, std::vector<std::string>> topics;
    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT project_id, topic FROM project_topics ORDER BY topic"));
        while (true) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(int64_t pid, st.get_int(0));
            NV_TRY_ASSIGN(std::string topic, st.get_text(1));
            topics[pid].push_back(std::move(topic));
        }
    }

    std::unordered_map<int64_t, ProjectInfo> projects;
    {
        NV_TRY_ASSIGN(Statement st,
                      db.prepare("SELECT id, root, name, private, hidden_at IS NOT NULL FROM projects"));
        while (true) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(int64_t id, st.get_int(0));
            NV_TRY_ASSIGN(std::string root, st.get_text(1));
            NV_TRY_ASSIGN(std::string name, st.get_text(2));
            NV_TRY_ASSIGN(bool is_private, st.get_bool(3));
            NV_TRY_ASSIGN(bool hidden, st.get_bool(4));
            std::string natkey = home_relative_key(root);
            projects[id] = ProjectInfo{natkey, is_private};
            json data = json::object();
            if (hidden) data["hidden"] = true;
            data["name"] = std::move(name);
            data["root"] = natkey;
            json list = json::array();
            if (auto it = topics.find(id); it != topics.end()) {
                for (auto& t : it->second) list.push_back(std::move(t));
                topics.erase(it);
            }
            data["topics"] = std::move(list);
            build_outgoing_item(key, map, "project", natkey, std::to_string(id), std::move(data), !is_private);
        }
    }

    {
        NV_TRY_ASSIGN(Statement st,
                      db.prepare("SELECT s.id, s.project_id, s.title, s.first_prompt, s.started_at, "
                                 "s.last_active_at, s.hidden_at IS NOT NULL FROM sessions s\n"
                                 "WHERE s.project_id IS NOT NULL AND EXISTS (SELECT 1 FROM memories m "
                                 "WHERE m.origin_session = s.id)"));
        while (true) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(std::string id, st.get_text(0));
            NV_TRY_ASSIGN(int64_t pid, st.get_int(1));
            auto project = projects.find(pid);
            if (project == projects.end()) continue;
            NV_TRY_ASSIGN(auto title, st.get_opt_text(2));
            NV_TRY_ASSIGN(auto first_prompt, st.get_opt_text(3));
            NV_TRY_ASSIGN(std::string started_at, st.get_text(4));
            NV_TRY_ASSIGN(auto last_active_at, st.get_opt_text(5));
            NV_TRY_ASSIGN(bool hidden, st.get_bool(6));
            json data = json::object();
            data["first_prompt"] = text_or_null(first_prompt);
            if (hidden) data["hidden"] = true;
            data["last_active_at"] = text_or_null(last_active_at);
            data["project"] = project->second.key;
            data["started_at"] = std::move(started_at);
            data["title"] = text_or_null(title);
            build_outgoing_item(key, map, "chat", id, id, std::move(data), !project->second.is_private);
        }
    }

    {
        NV_TRY_ASSIGN(Statement st,
                      db.prepare("SELECT id, name, description, body, type, scope, topic, project_id, status, "
                                 "author, origin_session,\ncreated_at, updated_at, source_path, hidden_status "
                                 "FROM memories"));
        while (true) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(std::string id, st.get_text(0));
            json data = json::object();
            NV_TRY_ASSIGN(std::string name, st.get_text(1));
            NV_TRY_ASSIGN(std::string description, st.get_text(2));
            NV_TRY_ASSIGN(std::string body, st.get_text(3));
            NV_TRY_ASSIGN(std::string type, st.get_text(4));
            NV_TRY_ASSIGN(std::string scope, st.get_text(5));
            NV_TRY_ASSIGN(auto topic, st.get_opt_text(6));
            NV_TRY_ASSIGN(auto pid, st.get_opt_int(7));
            NV_TRY_ASSIGN(std::string status, st.get_text(8));
            NV_TRY_ASSIGN(std::string author, st.get_text(9));
            NV_TRY_ASSIGN(auto origin, st.get_opt_text(10));
            NV_TRY_ASSIGN(std::string created_at, st.get_text(11));
            NV_TRY_ASSIGN(std::string updated_at, st.get_text(12));
            NV_TRY_ASSIGN(auto source_path, st.get_opt_text(13));
            NV_TRY_ASSIGN(auto hidden_status, st.get_opt_text(14));
            bool live = true;
            json project = nullptr;
            if (pid) {
                if (auto p = projects.find(*pid); p != projects.end()) {
                    project = p->second.key;
                    live = !p->second.is_private;
                }
            }
            data["author"] = std::move(author);
            data["body"] = std::move(body);
            data["created_at"] = std::move(created_at);
            data["description"] = std::move(description);
            if (hidden_status) data["hidden_status"] = *hidden_status;
            data["name"] = std::move(name);
            data["origin_session"] = text_or_null(origin);
            data["project"] = std::move(project);
            data["scope"] = std::move(scope);
            if (auto source = source_name(source_path)) data["source"] = *source;
            data["status"] = std::move(status);
            data["topic"] = text_or_null(topic);
            data["type"] = std::move(type);
            data["updated_at"] = std::move(updated_at);
            build_outgoing_item(key, map, "memory", id, id, std::move(data), live);
        }
    }

    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT a, b FROM project_links"));
        while (true) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(int64_t a, st.get_int(0));
            NV_TRY_ASSIGN(int64_t b, st.get_int(1));
            auto pa = projects.find(a);
            auto pb = projects.find(b);
            if (pa == projects.end() || pb == projects.end()) continue;
            std::string first = pa->second.key;
            std::string second = pb->second.key;
            if (second < first) std::swap(first, second);
            json data = json::object();
            data["a"] = first;
            data["b"] = second;
            build_outgoing_item(key, map, "link", first + "\n" + second, std::to_string(a) + ":" + std::to_string(b),
                                std::move(data), !pa->second.is_private && !pb->second.is_private);
        }
    }

    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT s.memory_id, s.project_id, m.project_id FROM memory_shares s "
                                               "JOIN memories m ON m.id = s.memory_id"));
        while (true) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(std::string memory, st.get_text(0));
            NV_TRY_ASSIGN(int64_t target, st.get_int(1));
            NV_TRY_ASSIGN(auto own, st.get_opt_int(2));
            auto pt = projects.find(target);
            if (pt == projects.end()) continue;
            bool live = true;
            if (own) {
                if (auto po = projects.find(*own); po != projects.end()) live = !po->second.is_private;
            }
            json data = json::object();
            data["memory"] = memory;
            data["project"] = pt->second.key;
            std::string ref = memory + ":" + std::to_string(target);
            build_outgoing_item(key, map, "share", memory + "\n" + pt->second.key, std::move(ref), std::move(data),
                                live);
        }
    }
    return map;
}

Result<SyncStateMap> load_sync_state(Database& db) {
    SyncStateMap map;
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT item_id, kind, natkey, local_ref, hash, ts FROM sync_state"));
    while (true) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(std::string id, st.get_text(0));
        StateRow r;
        NV_TRY_ASSIGN(r.kind, st.get_text(1));
        NV_TRY_ASSIGN(r.natural_key, st.get_text(2));
        NV_TRY_ASSIGN(r.local_ref, st.get_text(3));
        NV_TRY_ASSIGN(r.hash, st.get_opt_text(4));
        NV_TRY_ASSIGN(r.ts, st.get_int(5));
        map.emplace(std::move(id), std::move(r));
    }
    return map;
}

}  // namespace noverra
