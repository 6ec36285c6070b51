#include "cli.hpp"

namespace noverra::cli {

Status cmd_hook(const std::vector<std::string>&) {
    return Error("`noverra hook` is not available in this build yet");
}

}  // namespace noverra::cli
