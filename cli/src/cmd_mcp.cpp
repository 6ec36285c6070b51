#include "cli.hpp"

namespace noverra::cli {

Status cmd_mcp(const std::vector<std::string>&) {
    return Error("`noverra mcp` is not available in this build yet");
}

}  // namespace noverra::cli
