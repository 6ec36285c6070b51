/*
 * Turns plain result structs into JSON, keeping the order of the lists given. The list builders
 * fill one object per item and move it into the array, so nested idea records are not copied
 * again. Empty input gives an empty array or object, not null.
 */
#include "commands/views_records.hpp"

#include "commands/records.hpp"

namespace noverra::app {

Json object_with_room(size_t keys) {
    Json j = Json::object();
    // The value must already be an object here: get_ref throws on a type mismatch.
    j.get_ref<Json::object_t&>().reserve(keys);
    return j;
}

// An empty string stays an empty string; only a missing value becomes null.
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json related_idea_records(const std::vector<RelatedIdea>& related) {
    Json out = Json::array();
    for (const auto& r : related) {
        Json j = object_with_room(3);
        j["memory"] = idea_record(r.memory);
        j["score"] = r.score;
        j["shared"] = r.shared;
        out.push_back(std::move(j));
    }
    return out;
}

Json theme_records(const std::vector<Theme>& themes) {
    Json out = Json::array();
    for (const auto& t : themes) {
        Json j = Json::object();
        j["name"] = t.name;
        j["topic"] = t.topic;
        // Added last, so a growing object copies only the two members before it, not this list.
        j["ids"] = t.ids;
        out.push_back(std::move(j));
    }
    return out;
}

Json suggestion_records(const std::vector<Suggestion>& suggestions) {
    Json out = Json::array();
    for (const auto& s : suggestions) {
        // Keep the count equal to the keys set below: a fifth would outgrow the room and copy the
        // ideas.
        Json j = object_with_room(4);
        j["key"] = s.key;
        j["kind"] = s.kind;
        j["memories"] = idea_records(s.memories);
        j["projects"] = s.projects;
        out.push_back(std::move(j));
    }
    return out;
}

Json chat_titles_record(const std::unordered_map<std::string, std::string>& titles) {
    Json j = Json::object();
    // The keys are distinct already: append without the object's linear look-up.
    auto& members = j.get_ref<Json::object_t&>();
    members.reserve(titles.size());
    // Members follow the hash map's iteration order, which is unspecified.
    for (const auto& [chat, title] : titles) members.emplace_back(chat, title);
    return j;
}

}  // namespace noverra::app
