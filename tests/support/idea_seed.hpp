// Writes ideas and chats straight into a test store, with every column chosen by the test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "noverra/db.hpp"

namespace noverra::test {

struct IdeaSeed {
    std::string id;
    std::string name = "idea";
    std::string description = "a summary";
    std::string body = "body";
    std::string type = "project";
    std::string scope = "global";
    std::optional<std::string> topic = {};
    std::optional<int64_t> project_id = {};
    std::string status = "reviewed";
    std::string author = "claude";
    std::optional<std::string> origin_session = {};
    std::string created_at = "2025-01-01T00:00:00Z";
    std::string updated_at = "2025-01-01T00:00:00Z";
    int64_t use_count = 0;
};

// Inserts the idea; fails the test on error.
void seed_idea(Database& db, const IdeaSeed& idea);

}  // namespace noverra::test
