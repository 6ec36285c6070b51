// `noverra cloud <command>`: the desktop app's cloud operations from a terminal,
// one per run, on the same settings and secrets as the app. Records go to
// standard output as indented JSON; the sign-in instruction to standard error.
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cli.hpp"
#include "noverra/cloud_account.hpp"
#include "noverra/platform.hpp"

namespace noverra::cli {

namespace {

// The code after the first word that is exactly "--key"; none when that word is
// missing or last. "--key=CODE" is not an option.
std::optional<std::string> key_option(const std::vector<std::string>& words) {
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] != "--key") continue;
        if (i + 1 < words.size()) return words[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

std::chrono::milliseconds poll_interval() {
#ifdef NOVERRA_TEST_SWITCHES
    // Tests approve at once and should not wait a second per pass.
    if (auto v = env_var("NOVERRA_TEST_CLOUD_POLL_MS"); v && !v->empty()) {
        char* end = nullptr;
        const long ms = std::strtol(v->c_str(), &end, 10);
        if (end && *end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
    }
#endif
    return std::chrono::seconds(1);
}

Status print_status(Database& db, bool refresh) {
    NV_TRY_ASSIGN(CloudStatus status, build_cloud_status(db, refresh));
    out(cloud_status_text(status));
    return {};
}

// Device sign-in without a browser: the user opens the address shown, and this
// run polls until the link is approved or expires.
Status login(Database& db) {
    NV_TRY_ASSIGN(SignIn link, start_sign_in_link(db));
    std::string prompt = sign_in_prompt_json(SignInPrompt{link.code, link.url})
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    prompt += '\n';
    out(prompt);
    std::string instruction = "Open ";
    instruction.append(link.url).append(" and check it shows ").append(link.code).append("\n");
    err(instruction);

    while (true) {
        // A token stored meanwhile (the app may finish a sign-in) ends the loop too.
        if (auto token = secret_get(db, SECRET_TOKEN); token && *token) break;
        auto pending = pending_sign_in(db);
        if (!pending) return Error("sign_in_expired");
        NV_TRY_ASSIGN(LinkPoll outcome, poll_sign_in_link(db, *pending));
        if (outcome == LinkPoll::approved) break;
        std::this_thread::sleep_for(poll_interval());
    }
    return print_status(db, false);
}

// The count of waiting changes reads the store on a few threads, and each
// thread's first allocation gives it a heap of its own. By default such a heap
// grows one page at a time, each step a system call that takes the address
// space's lock and stops the other threads' processors to flush their address
// caches, and gives memory back when it is freed; large blocks are mapped and
// unmapped one by one. This process ends after one command: heaps start large
// (untouched pages cost nothing), and nothing is given back before the end.
void grow_heaps_in_large_steps() {
    constexpr int MIB = 1 << 20;
    mallopt(M_TOP_PAD, 16 * MIB);
    mallopt(M_TRIM_THRESHOLD, 1024 * MIB);
    mallopt(M_MMAP_THRESHOLD, 32 * MIB);
}

}  // namespace

Status cloud_command(const std::vector<std::string>& args) {
    grow_heaps_in_large_steps();
    // The store is opened before anything else, an unknown word included.
    NV_TRY_ASSIGN(Database db, open_database(data_dir()));
    const std::string command = args.empty() ? "status" : args[0];
    static const std::array<std::string_view, 8> COMMANDS = {"status", "login",  "enable", "disable",
                                                             "sync",   "key",    "logout", "delete-account"};
    if (std::find(COMMANDS.begin(), COMMANDS.end(), command) == COMMANDS.end()) {
        std::string unknown = "unknown cloud command: ";
        unknown += command;
        return Error(unknown);
    }
    if (command == "status") return print_status(db, true);
    if (command == "login") return login(db);
    if (command == "enable") {
        NV_TRY_ASSIGN(CloudStatus status, enable_sync(db, key_option(args)));
        out(cloud_status_text(status));
        return {};
    }
    if (command == "disable") return disable_sync(db);
    if (command == "sync") {
        NV_TRY_ASSIGN(Report report, sync_now(db));
        out(sync_report_text(report));
        return {};
    }
    if (command == "key") {
        NV_TRY_ASSIGN(std::string code, recovery_code(db));
        code += '\n';
        out(code);
        return {};
    }
    if (command == "logout") return cloud_sign_out_remote(db);
    return delete_account(db);
}

}  // namespace noverra::cli
