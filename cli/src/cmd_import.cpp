#include "cli.hpp"

namespace noverra::cli {

Status cmd_import(const std::vector<std::string>&) {
    return Error("`noverra import` is not available in this build yet");
}

}  // namespace noverra::cli
