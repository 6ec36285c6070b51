// The JSON reader's error as people read it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace noverra::cloud_detail {

// The reader's message without the library's "[json.exception.…] " tag.
inline std::string json_reader_error(const nlohmann::json::exception& ex) {
    std::string text = ex.what();
    if (!text.empty() && text.front() == '[') {
        size_t end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

}  // namespace noverra::cloud_detail
