/*
 * Answers both saving and updating with a fixed error, reading neither the request nor the store.
 */
#include "noverra/mnem.hpp"

namespace noverra {

Result<SaveOutcome> save_memory(const ToolContext&, const SaveRequest&) {
    return Error("saving is not available in this build yet");
}
Result<Memory> update_memory(const ToolContext&, std::string_view, const UpdateRequest&) {
    return Error("updating is not available in this build yet");
}

}  // namespace noverra
