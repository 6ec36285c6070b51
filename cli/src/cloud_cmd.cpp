#include <array>
#include <string_view>

#include "cli.hpp"

namespace noverra::cli {

Status cloud_command(const std::vector<std::string>& args) {
    // The store is opened before anything else, as every cloud command needs it.
    NV_TRY_ASSIGN(Database db, open_database(data_dir()));
    std::string sub = args.empty() ? "status" : args[0];
    static constexpr std::array<std::string_view, 8> known = {
        "status", "login", "enable", "sync", "key", "disable", "logout", "delete-account"};
    for (auto k : known)
        if (sub == k) return Error("Noverra Cloud is not available in this build yet (noverra cloud " + sub + ")");
    return Error("unknown cloud command: " + sub);
}

}  // namespace noverra::cli
