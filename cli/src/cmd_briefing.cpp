#include "cli.hpp"

namespace noverra::cli {

Status cmd_briefing(const std::vector<std::string>&) {
    return Error("`noverra briefing` is not available in this build yet");
}

}  // namespace noverra::cli
