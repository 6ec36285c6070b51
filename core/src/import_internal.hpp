// Pieces of the import shared between its source files only.
#pragma once

#include <optional>
#include <string_view>

namespace noverra::import_detail {

// A memory file split at its front matter: the text between the opening "---"
// and the first "\n---" after it, and what follows the closing marker with its
// extra dashes dropped. None when the file has no front matter.
struct FrontMatterSplit {
    std::string_view front;
    std::string_view body;
};
std::optional<FrontMatterSplit> split_front_matter(std::string_view text);

}  // namespace noverra::import_detail
