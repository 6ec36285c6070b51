// A store opened in the test's data folder, with two public projects to work on.
#pragma once

#include "support/fixture.hpp"
#include "support/idea_seed.hpp"

namespace noverra::test {

class StoreTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
        app = *ensure_project(db, "/work/app");
        api = *ensure_project(db, "/work/api");
    }
    Database db;
    int64_t app = 0;  // project "app" at /work/app
    int64_t api = 0;  // project "api" at /work/api
};

}  // namespace noverra::test
