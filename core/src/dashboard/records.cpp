/*
 * Turns projects into JSON objects that keep their keys in the order set; a list entry is the
 * plain project record with idea counts and a last-seen time, null when unset, appended.
 */
#include "noverra/dashboard.hpp"

namespace noverra {

nlohmann::ordered_json project_record(const Project& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = p.id;
    j["root"] = p.root;
    j["name"] = p.name;
    j["private"] = p.is_private;
    j["topics"] = p.topics;
    return j;
}

nlohmann::ordered_json project_list_entry_record(const ProjectListEntry& e) {
    nlohmann::ordered_json j = project_record(e.project);
    j["memories"] = e.memories;
    j["new_memories"] = e.new_memories;
    j["last_seen_at"] = e.last_seen_at ? nlohmann::ordered_json(*e.last_seen_at) : nlohmann::ordered_json();
    return j;
}

}  // namespace noverra
