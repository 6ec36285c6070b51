// A generated store the size the desktop app is built for: 200 projects, 5,000
// chats, 5,000 active and 5,000 discarded ideas, topics, links, shares and
// events. Written straight into mnem.db in one transaction; deterministic.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "noverra/error.hpp"

namespace noverra::bench {

struct AppStoreSize {
    size_t projects = 200;
    size_t chats = 5000;
    size_t active_ideas = 5000;
    size_t archived_ideas = 5000;
    size_t links = 150;
    size_t shares = 2000;
    // Searches (each returning five ideas) and uses of ideas, made in chats.
    size_t search_events = 8000;
    size_t use_events = 8000;
};

// Ids are fixed by position: project i (0-based) has id i + 1 and root
// "/work/bench/p<i>"; chat i is "chat-<i>" (5 digits); idea i is "m" and i in
// 8 hexadecimal digits, the active ones first. Every 10th project is private;
// every 20th chat is removed, with its discarded ideas hidden. Every chat has a
// small transcript file under <dir>/transcripts.
Status make_app_store(const std::filesystem::path& dir, const AppStoreSize& size = {});

// The id of idea number i.
std::string bench_idea_id(size_t i);
std::string bench_chat_id(size_t i);

}  // namespace noverra::bench
