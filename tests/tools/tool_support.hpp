// Small helpers shared by the stress and crash drivers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace noverra::test {

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// PATH and the sanitizer settings of this process, with the test's own folders.
inline std::map<std::string, std::string> driver_env(const std::filesystem::path& home) {
    std::map<std::string, std::string> env;
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = std::getenv(k)) env[k] = v;
    env["HOME"] = home.string();
    env["CLAUDE_CONFIG_DIR"] = (home / ".claude").string();
    return env;
}

}  // namespace noverra::test
