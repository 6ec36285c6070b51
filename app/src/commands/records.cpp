/*
 * Turns ideas and shares into the JSON the page receives. An idea has two writers: one builds a
 * Json object that can still be extended, the other writes a whole list straight into text and
 * wraps it with prewritten_json. Both must give the same keys in the same order with the same
 * nulls, so a change to the idea's fields has to be made in both. Shares go through ordinary Json
 * objects only.
 */
#include "commands/records.hpp"

#include "commands/answer_text.hpp"

namespace noverra::app {

namespace {

// Tests presence, not content: an empty string that is present is written as a string, and only an
// absent one becomes null.
void append_text_or_null(std::string& out, const std::optional<std::string>& v) {
    if (v)
        append_json_string(out, *v);
    else
        out += "null";
}

// The idea record of `idea_record` written as answer text.
void append_idea_record(std::string& out, const Memory& m) {
    // The keys are fixed text and carry their own commas and quotes; stored texts go through
    // append_json_string, so a quote or line break in a body cannot break the answer.
    out += "{\"id\":";
    append_json_string(out, m.id);
    out += ",\"name\":";
    append_json_string(out, m.name);
    out += ",\"description\":";
    append_json_string(out, m.description);
    out += ",\"body\":";
    append_json_string(out, m.body);
    out += ",\"type\":";
    append_json_string(out, m.type);
    out += ",\"scope\":";
    append_json_string(out, m.scope);
    out += ",\"topic\":";
    append_text_or_null(out, m.topic);
    out += ",\"project_id\":";
    if (m.project_id)
        append_json_integer(out, *m.project_id);
    else
        out += "null";
    out += ",\"project_name\":";
    append_text_or_null(out, m.project_name);
    out += ",\"status\":";
    append_json_string(out, m.status);
    out += ",\"author\":";
    append_json_string(out, m.author);
    out += ",\"origin_session\":";
    append_text_or_null(out, m.origin_session);
    out += ",\"source_path\":";
    append_text_or_null(out, m.source_path);
    out += ",\"created_at\":";
    append_json_string(out, m.created_at);
    out += ",\"updated_at\":";
    append_json_string(out, m.updated_at);
    out += ",\"use_count\":";
    append_json_integer(out, m.use_count);
    out += '}';
}

// Both branches are made Json so that the conditional has one type. A present 0 or empty text
// stays as it is.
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
    // Raise this number when a key is added, to keep the appends within the reserved room.
    // emplace_back does not look for duplicates, so a key added twice would appear twice.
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
    size_t size = 2;
    // An estimate to spare reallocations, not a limit: 2 for the brackets, then per idea 320 for
    // keys and short fields plus its three long texts. One idea with texts of 10, 40 and 500 bytes
    // reserves 2 + 320 + 550 = 872; escapes may need more, and the string then grows.
    for (const auto& m : ideas) size += 320 + m.name.size() + m.description.size() + m.body.size();
    std::string text;
    text.reserve(size);
    text += '[';
    for (size_t i = 0; i < ideas.size(); ++i) {
        // The comma goes before each record but the first, so an empty list comes out as "[]".
        if (i > 0) text += ',';
        append_idea_record(text, ideas[i]);
    }
    text += ']';
    return prewritten_json(text);
}

Json share_record(const MemoryShare& s) {
    Json j = Json::object();
    j["memory_id"] = s.memory_id;
    j["project_id"] = s.project_id;
    return j;
}

Json share_records(const std::vector<MemoryShare>& shares) {
    // Starting from an array makes an empty list come out as [] and not as null.
    Json out = Json::array();
    for (const auto& s : shares) out.push_back(share_record(s));
    return out;
}

}  // namespace noverra::app
