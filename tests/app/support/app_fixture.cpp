/*
 * Gives each test one store with two connections, its own `db` and the one handed to the app
 * state, and turns the dispatcher's callback into a call that blocks. TearDown lets go of the app
 * and then of `db` before the base fixture clears up. Tests go through `call`; `call_ok` and
 * `call_err` add the check of its outcome.
 */
#include "app/support/app_fixture.hpp"

#include <chrono>
#include <future>

namespace noverra::test {

void AppFixture::SetUp() {
    NoverraTest::SetUp();
    db = open_db();
    auto shared = open_database(data);
    ASSERT_TRUE(shared.ok()) << shared.error().full_form();
    app::DataDir dir{app::derive_data_dir(*shared, data)};
    app = std::make_unique<AppState>(std::move(dir), std::move(shared).value());
}

void AppFixture::TearDown() {
    app.reset();  // finishes the commands still queued before the folder goes
    db = Database();
    NoverraTest::TearDown();
}

Answer AppFixture::call(std::string_view name, const Json& args) {
    // Shared with the callback, so an answer that comes after the timeout still finds a promise to
    // set.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    if (!app::dispatch_command(*app, name, args, [promise](Answer a) { promise->set_value(std::move(a)); }))
        return {false, app::not_found_text(name)};
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer to " << name << " within 60 s";
        return {false, "timed out"};
    }
    return answer.get();
}

Json AppFixture::call_ok(std::string_view name, const Json& args) {
    Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " failed: " << a.text;
    if (!a.ok) return Json();
    return Json::parse(a.text);
}

std::string AppFixture::call_err(std::string_view name, const Json& args) {
    Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " succeeded: " << a.text;
    return a.text;
}

}  // namespace noverra::test
