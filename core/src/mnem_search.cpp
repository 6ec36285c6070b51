// The search of ideas from one project's point of view.

#include "noverra/mnem.hpp"

namespace noverra {

std::string scope_label(const Memory& m) {
    if (m.scope == "global") return "global";
    if (m.scope == "topic") return "topic:" + m.topic.value_or("?");
    return "project:" + m.project_name.value_or("?");
}

Result<std::vector<SearchHit>> search_memories(const ToolContext&, const SearchRequest&) {
    return Error("search is not available in this build yet");
}

}  // namespace noverra
