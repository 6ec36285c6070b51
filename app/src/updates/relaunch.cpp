#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "noverra/platform.hpp"
#include "noverra/text.hpp"
#include "updates/internal.hpp"
#include "updates/updates.hpp"

extern char** environ;

namespace noverra::app {

using namespace updates;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    // Not exit(): the detached threads still run and the shared state stays theirs
    // until the process is gone.
    ::_exit(status);
}

[[noreturn]] void give_up(const std::string& why) {
    std::string line = "could not restart Noverra: " + why + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    end_process(1);
}

// Starts `program` with `argv` and this process's environment, without waiting for
// it. The new process gets no descriptor of ours but the standard three. Returns
// 0 or the error number.
int spawn(const std::string& program, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// This process's own arguments, its program name first.
std::vector<std::string> own_arguments() {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// The shell's own restart: the app now beside the running executable, started with
// the same arguments and environment.
[[noreturn]] void restart(const std::optional<fs::path>& exe) {
    if (!exe) give_up("the running program was not found");
    std::string program = (exe->parent_path() / APP_FILE).string();
    std::vector<std::string> argv = own_arguments();
    if (argv.empty()) argv.push_back(program);
    if (int rc = spawn(program, argv)) give_up(std::string(std::strerror(rc)) + ": " + program);
    end_process(0);
}

}  // namespace

namespace updates {

std::optional<fs::path> bundle_of(const fs::path& exe) {
    fs::path macos = exe.parent_path();
    fs::path contents = macos.parent_path();
    fs::path bundle = contents.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    if (bundle.extension() != ".app") return std::nullopt;
    return bundle;
}

std::vector<std::string> open_arguments(const fs::path& bundle,
                                        const std::function<std::optional<std::string>(const char*)>& env) {
    std::vector<std::string> args{"-n"};
    for (const char* name : {"NOVERRA_HOME", "CLAUDE_CONFIG_DIR"}) {
        auto value = env(name);
        if (!value || value->empty() || !is_valid_utf8(*value)) continue;
        args.push_back("--env");
        args.push_back(std::string(name) + "=" + *value);
    }
    args.push_back(bundle.string());
    return args;
}

}  // namespace updates

void relaunch(AppState&) {
    auto exe = running_executable();
#ifdef __APPLE__
    if (exe) {
        if (auto bundle = bundle_of(*exe)) {
            std::vector<std::string> argv{"/usr/bin/open"};
            for (auto& a : open_arguments(*bundle, env_var)) argv.push_back(std::move(a));
            if (spawn("/usr/bin/open", argv) == 0) end_process(0);
        }
    }
#endif
    restart(exe);
}

}  // namespace noverra::app
