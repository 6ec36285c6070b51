// Placeholder bodies: each answers that its command is not available yet.
#include "commands/bodies.hpp"

namespace noverra::app {

Result<Json> cmd_usage_report(CommandContext&, const Args&) { return Error("usage_report: not available yet"); }
Result<Json> cmd_usage_refresh(CommandContext&, const Args&) { return Error("usage_refresh: not available yet"); }

}  // namespace noverra::app
