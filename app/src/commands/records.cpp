#include "commands/records.hpp"

namespace noverra::app {

namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json idea_record(const Memory& m) {
    Json j = Json::object();
    // The sixteen keys are distinct: appended in place, without the object's
    // linear look-up per key, into room for all of them.
    auto& members = j.get_ref<Json::object_t&>();
    members.reserve(16);
    members.emplace_back("id", m.id);
    members.emplace_back("name", m.name);
    members.emplace_back("description", m.description);
    members.emplace_back("body", m.body);
    members.emplace_back("type", m.type);
    members.emplace_back("scope", m.scope);
    members.emplace_back("topic", or_null(m.topic));
    members.emplace_back("project_id", or_null(m.project_id));
    members.emplace_back("project_name", or_null(m.project_name));
    members.emplace_back("status", m.status);
    members.emplace_back("author", m.author);
    members.emplace_back("origin_session", or_null(m.origin_session));
    members.emplace_back("source_path", or_null(m.source_path));
    members.emplace_back("created_at", m.created_at);
    members.emplace_back("updated_at", m.updated_at);
    members.emplace_back("use_count", m.use_count);
    return j;
}

Json idea_records(const std::vector<Memory>& ideas) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(ideas.size());
    for (const auto& m : ideas) items.push_back(idea_record(m));
    return out;
}

Json share_record(const MemoryShare& s) {
    Json j = Json::object();
    j["memory_id"] = s.memory_id;
    j["project_id"] = s.project_id;
    return j;
}

Json share_records(const std::vector<MemoryShare>& shares) {
    Json out = Json::array();
    for (const auto& s : shares) out.push_back(share_record(s));
    return out;
}

}  // namespace noverra::app
