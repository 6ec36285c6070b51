// The JSON forms in which the page receives ideas and shares. Every command that
// answers with an idea writes it through here, so the page sees one shape.
#pragma once

#include <vector>

#include "noverra/db.hpp"
#include "state/state.hpp"

namespace noverra::app {

// The idea record: sixteen keys, always all present, in a fixed order; an absent
// optional value is null.
Json idea_record(const Memory& m);
// A JSON array of idea records, in the order given, as answer text written
// already (see `prewritten_json`): put into an answer, never read.
Json idea_records(const std::vector<Memory>& ideas);

// One share: `memory_id`, then `project_id`.
Json share_record(const MemoryShare& s);
Json share_records(const std::vector<MemoryShare>& shares);

}  // namespace noverra::app
