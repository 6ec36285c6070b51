// Rows written straight into a test store for the insight tests: ideas with
// every column under the test's control, and chats.
#pragma once

#include <optional>
#include <string>

#include "noverra/db.hpp"

namespace noverra::test::insight {

struct IdeaRow {
    std::string id;
    std::string name;
    std::string description = "";
    std::string body = "";
    std::string scope = "project";
    std::optional<int64_t> project_id = std::nullopt;
    std::string status = "reviewed";
    std::optional<std::string> origin_session = std::nullopt;
    std::string updated_at = "2025-01-01T00:00:00Z";
    std::optional<std::string> hidden_status = std::nullopt;
    std::optional<std::string> topic = std::nullopt;
};

// Inserts the idea; a failure is reported to the running test.
void insert_idea(Database& db, const IdeaRow& row);

struct ChatRow {
    std::string id;
    std::optional<int64_t> project_id = std::nullopt;
    std::string started_at = "2025-01-01T00:00:00Z";
    std::optional<std::string> title = std::nullopt;
    std::optional<std::string> first_prompt = std::nullopt;
    std::optional<std::string> hidden_at = std::nullopt;
};

void insert_chat(Database& db, const ChatRow& row);

}  // namespace noverra::test::insight
