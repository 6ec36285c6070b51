// Chats written straight into a test store for the insight tests, with every
// column they read under the test's control.
#pragma once

#include <optional>
#include <string>

#include "noverra/db.hpp"

namespace noverra::test::insight {

struct ChatRow {
    std::string id;
    std::optional<int64_t> project_id = std::nullopt;
    std::string started_at = "2025-01-01T00:00:00Z";
    std::optional<std::string> title = std::nullopt;
    std::optional<std::string> first_prompt = std::nullopt;
    std::optional<std::string> hidden_at = std::nullopt;
};

// Inserts the chat; a failure is reported to the running test.
void insert_chat(Database& db, const ChatRow& row);

}  // namespace noverra::test::insight
