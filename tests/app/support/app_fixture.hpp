// A fresh data folder with its store, the app's managed state on it, and command
// calls through the real dispatcher and frame, as the page makes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "commands/frame.hpp"
#include "state/state.hpp"
#include "support/fixture.hpp"

namespace noverra::test {

using app::Answer;
using app::AppState;
using Json = app::Json;

class AppFixture : public NoverraTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Dispatches the call as the window does and waits for its one answer; a name
    // the dispatcher does not take is answered "Command <name> not found".
    Answer call(std::string_view name, const Json& args = Json::object());
    // The answer's JSON; fails the test when the call failed.
    Json call_ok(std::string_view name, const Json& args = Json::object());
    // The error text; fails the test when the call succeeded.
    std::string call_err(std::string_view name, const Json& args = Json::object());

    // The app's state on this test's data folder (NOVERRA_HOME), created in SetUp.
    std::unique_ptr<AppState> app;
    // A connection of the test's own, for seeding and checking the store; the app
    // keeps its shared connection in app->mnem.
    Database db;
};

}  // namespace noverra::test
