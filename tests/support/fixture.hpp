// A fresh NOVERRA_HOME, HOME and CLAUDE_CONFIG_DIR for each test, under the build
// folder (never under /tmp, which the import treats as scratch).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "noverra/db.hpp"
#include "support/env_guard.hpp"
#include "support/process.hpp"

namespace noverra::test {

// A unique, empty folder under the test root.
std::filesystem::path fresh_test_dir(const std::string& hint);
void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);

class NoverraTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs build/bin/noverra with this test's environment (plus `extra_env`).
    RunResult noverra(const std::vector<std::string>& args, const std::string& input = "",
                      const std::filesystem::path& cwd = {},
                      const std::map<std::string, std::string>& extra_env = {}) const;
    // The environment handed to child processes.
    std::map<std::string, std::string> child_env() const;
    // Opens the store of this test's data folder in the test process.
    Database open_db() const;

    std::filesystem::path root;    // this test's folder
    std::filesystem::path home;    // HOME
    std::filesystem::path data;    // NOVERRA_HOME
    std::filesystem::path claude;  // CLAUDE_CONFIG_DIR

private:
    EnvGuard env_;
};

}  // namespace noverra::test
