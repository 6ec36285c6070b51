// The JSON forms of the view commands' records: related ideas, themes,
// suggestions and the chat-titles map. The project record and the overview's
// project entries come from noverra/dashboard.hpp, shared with the command line.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "noverra/dashboard.hpp"
#include "noverra/db.hpp"
#include "noverra/themes.hpp"
#include "state/state.hpp"

namespace noverra::app {

// {"memory", "score", "shared"}.
Json related_idea_records(const std::vector<RelatedIdea>& related);
// {"name", "topic", "ids"}.
Json theme_records(const std::vector<Theme>& themes);
// {"key", "kind", "memories", "projects"}.
Json suggestion_records(const std::vector<Suggestion>& suggestions);
// Chat id -> display title; {} when empty.
Json chat_titles_record(const std::unordered_map<std::string, std::string>& titles);

// An empty object with room for `keys` members. Its members never move as keys are
// added: a growing object copies every member it holds (the keys are const), and
// for an answer with a list of thousands of ideas that copy costs as much as the
// answer itself.
Json object_with_room(size_t keys);

// A text or null.
Json text_or_null(const std::optional<std::string>& v);

}  // namespace noverra::app
