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
    // Room for all sixteen keys: a growing object copies the members it holds.
    j.get_ref<Json::object_t&>().reserve(16);
    j["id"] = m.id;
    j["name"] = m.name;
    j["description"] = m.description;
    j["body"] = m.body;
    j["type"] = m.type;
    j["scope"] = m.scope;
    j["topic"] = or_null(m.topic);
    j["project_id"] = or_null(m.project_id);
    j["project_name"] = or_null(m.project_name);
    j["status"] = m.status;
    j["author"] = m.author;
    j["origin_session"] = or_null(m.origin_session);
    j["source_path"] = or_null(m.source_path);
    j["created_at"] = m.created_at;
    j["updated_at"] = m.updated_at;
    j["use_count"] = m.use_count;
    return j;
}

Json idea_records(const std::vector<Memory>& ideas) {
    Json out = Json::array();
    for (const auto& m : ideas) out.push_back(idea_record(m));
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
