#include "cli.hpp"

namespace noverra::cli {

Status cmd_search(const std::vector<std::string>&) {
    return Error("`noverra search` is not available in this build yet");
}

}  // namespace noverra::cli
