// The settings record both ways, the date of ideas_since, and the onboarding and
// tour marks.
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/support/app_fixture.hpp"

namespace noverra::test {
namespace {

// The helpers look at the stored text directly, because it can differ from the answer: a flag is
// stored as "on" but answered as true.
class SettingsTest : public AppFixture {
protected:
    // Builds a complete argument with the two fields a record cannot go without, then lays the
    // given fields over them. A test thus names just what it changes, and can replace a required
    // field with a bad value.
    static Json settings(Json fields) {
        Json s = {{"briefing_chars", 6000}, {"language", "en"}};
        for (auto it = fields.begin(); it != fields.end(); ++it) s[it.key()] = it.value();
        return Json{{"settings", s}};
    }
    // Keys that begin with "usage" are left out, so that a test can compare the whole map with
    // exactly what it saved.
    std::map<std::string, std::string> rows() {
        std::map<std::string, std::string> out;
        auto st = db.prepare("SELECT key, value FROM settings WHERE key NOT LIKE 'usage%'").value();
        while (st.step().value()) out[st.get_text(0).value()] = st.get_text(1).value();
        return out;
    }
    // Gives nullopt when there is no row, which is how the tests see that a setting was removed.
    std::optional<std::string> row(const std::string& key) {
        return db.query_text("SELECT value FROM settings WHERE key = ?1", key).value();
    }
};

// No rows are written first, so these are the values used when nothing is stored. The missing date
// is answered as null, not left out.
TEST_F(SettingsTest, ANewStoreAnswersTheDefaults) {
    EXPECT_EQ(call_ok("get_settings").dump(),
              R"({"briefing_chars":6000,"language":"auto","auto_ideas":true,"catch_up_ideas":false,"ideas_since":null})");
}

// Out-of-range numbers are moved to the nearest limit, not refused: 100 becomes 500 and 8001
// becomes 8000. 18446744073709551615 is 2^64 - 1 and must end at 8000, which would fail if it were
// read as a signed -1.
TEST_F(SettingsTest, BriefingCharsAreClampedTo500Through8000) {
    struct Case {
        Json given;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {100, "500"},    {0, "500"},
        {8001, "8000"},  {6250, "6250"},
        {500, "500"},    {Json::parse("18446744073709551615"), "8000"},
    };
    for (const auto& c : cases) {
        Json answer = call_ok("save_settings", settings({{"briefing_chars", c.given}}));
        EXPECT_EQ(row("briefing_chars"), c.stored) << c.given;
        EXPECT_EQ(answer["briefing_chars"], std::stoi(c.stored));
    }
}

// The variable decides what briefings use, so the answer shows it rather than the stored number.
TEST_F(SettingsTest, TheEnvironmentVariableDecidesTheValueReadBack) {
    // The variable affects reading, not storing: 7000 goes into the row while the answer says
    // 3000. The last argument, 1, lets the later call replace the value.
    setenv("NOVERRA_BRIEFING_CHARS", "3000", 1);
    EXPECT_EQ(call_ok("save_settings", settings({{"briefing_chars", 7000}}))["briefing_chars"], 3000);
    EXPECT_EQ(row("briefing_chars"), "7000");
    // A value that is not a number leads to the default 6000, not to the 7000 that is still
    // stored.
    setenv("NOVERRA_BRIEFING_CHARS", "lots", 1);
    EXPECT_EQ(call_ok("get_settings")["briefing_chars"], 6000);
}

// An empty language is a value of its own and does not turn into "auto". The unknown field "extra"
// is ignored and leaves no row. The absent flags are written out with their defaults, but an
// absent date gets no row.
TEST_F(SettingsTest, SavingStoresEachFieldAndAnswersTheRecordReadBack) {
    Json answer = call_ok("save_settings", settings({{"language", ""}, {"extra", 1}}));
    EXPECT_EQ(answer.dump(),
              R"({"briefing_chars":6000,"language":"","auto_ideas":true,"catch_up_ideas":false,"ideas_since":null})");
    EXPECT_EQ(rows(), (std::map<std::string, std::string>{
                          {"briefing_chars", "6000"}, {"language", ""}, {"auto_ideas", "on"}, {"catch_up_ideas", "off"}}));
    // Both flags are set against their defaults, so an answer that merely fell back to the
    // defaults would fail.
    answer = call_ok("save_settings", settings({{"auto_ideas", false}, {"catch_up_ideas", true}}));
    EXPECT_EQ(answer["auto_ideas"], false);
    EXPECT_EQ(answer["catch_up_ideas"], true);
    EXPECT_EQ(row("auto_ideas"), "off");
    EXPECT_EQ(row("catch_up_ideas"), "on");
}

// Each flag changes only on one exact text. "no" is not "off", so auto_ideas stays true, and "ON"
// is not "on", so catch_up_ideas stays false. An empty date reads as null, while an empty language
// is returned as it is.
TEST_F(SettingsTest, StoredTextsReadBackOnlyForTheirExactValues) {
    ASSERT_TRUE(db.exec("INSERT INTO settings (key, value) VALUES ('auto_ideas', 'no'), ('catch_up_ideas', 'ON'), "
                        "('ideas_since', ''), ('language', '')")
                    .ok());
    EXPECT_EQ(call_ok("get_settings").dump(),
              R"({"briefing_chars":6000,"language":"","auto_ideas":true,"catch_up_ideas":false,"ideas_since":null})");
}

TEST_F(SettingsTest, IdeasSinceIsStoredAsUtcWithWholeSeconds) {
    struct Case {
        std::string given;
        std::string stored;
    };
    // The offset is taken away to reach UTC: 10:00 at +02:00 is 08:00, and 08:00 at -05:30 is
    // 13:30. Fractions are cut, not rounded, so .750 adds no second. The leap day case moves 23
    // hours 59 minutes ahead into 1 March. The last case has Unicode spaces around the date, which
    // are trimmed like ordinary ones.
    const std::vector<Case> cases = {
        {"  2025-03-01T10:00:00+02:00 ", "2025-03-01T08:00:00Z"},
        {"2025-03-01T08:00:00.750Z", "2025-03-01T08:00:00Z"},
        {"2025-03-01 08:00:00z", "2025-03-01T08:00:00Z"},
        {"2025-03-01t08:00:00.123456789123-05:30", "2025-03-01T13:30:00Z"},
        {"2024-02-29T23:59:59-23:59", "2024-03-01T23:58:59Z"},
        {"\u20032025-03-01T08:00:00Z\u3000", "2025-03-01T08:00:00Z"},
    };
    for (const auto& c : cases) {
        Json answer = call_ok("save_settings", settings({{"ideas_since", c.given}}));
        EXPECT_EQ(row("ideas_since"), c.stored) << c.given;
        EXPECT_EQ(answer["ideas_since"], c.stored) << c.given;
    }
}

// Four ways of giving no date must behave alike: no key, null, empty text and text made of white
// space.
TEST_F(SettingsTest, AbsentNullOrBlankIdeasSinceRemovesTheRow) {
    for (Json args : {settings(Json::object()), settings({{"ideas_since", nullptr}}), settings({{"ideas_since", ""}}),
                      settings({{"ideas_since", " \t\n "}})}) {
        // The row is put back in each round because the round before removed it; otherwise the
        // later forms would have nothing to remove.
        ASSERT_TRUE(db.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('ideas_since', '2025-01-01T00:00:00Z')").ok());
        EXPECT_EQ(call_ok("save_settings", args)["ideas_since"], nullptr) << args.dump();
        EXPECT_EQ(row("ideas_since"), std::nullopt) << args.dump();
    }
}

// A date that does not parse stops the command after the four settings before it
// were stored; the stored date stays as it was.
TEST_F(SettingsTest, ADateThatDoesNotParseTellsWhyAndKeepsTheOldDate) {
    struct Case {
        std::string given;
        std::string reason;
    };
    // The reason tells how reading failed. The text ended too early, a character did not fit its
    // place, a well-formed number was outside its range, or something followed a complete date. So
    // 2025-02-29 is out of range, 2025 being no leap year, and +0200 has an invalid character
    // where the colon belongs.
    const std::vector<Case> cases = {
        {"2025-03-01", "premature end of input"},
        {"2025-03-01T08:00:0", "premature end of input"},
        {"2025-03-01T08:00:00", "premature end of input"},
        {"2025-03-01T08:00:00+02", "premature end of input"},
        {"2025-03-01T08:00:00.", "premature end of input"},
        {"2025-03-01X08:00:00Z", "input contains invalid characters"},
        {"2025/03/01T08:00:00Z", "input contains invalid characters"},
        {"2025-03-01T08:00:00 Z", "input contains invalid characters"},
        {"2025-03-01T08:00:00.Z", "input contains invalid characters"},
        {"2025-03-01T08:00:00+0200", "input contains invalid characters"},
        {"March 1st, 2025 at 8", "input contains invalid characters"},
        {"2025-13-01T08:00:00Z", "input is out of range"},
        {"2025-00-01T08:00:00Z", "input is out of range"},
        {"2025-02-29T08:00:00Z", "input is out of range"},
        {"2025-04-31T08:00:00Z", "input is out of range"},
        {"2025-03-01T24:00:00Z", "input is out of range"},
        {"2025-03-01T08:60:00Z", "input is out of range"},
        {"2025-03-01T08:00:61Z", "input is out of range"},
        {"2025-03-01T08:00:00+24:00", "input is out of range"},
        {"2025-03-01T08:00:00+01:60", "input is out of range"},
        {"2025-03-01T08:00:00Zjunk", "trailing input"},
        {"2025-03-01T08:00:00+02:00:00", "trailing input"},
        {"2025-03-01T08:00:00Z 2025-03-02", "trailing input"},
    };
    // Inserted once, before the loop, so the date has to survive each of the failing saves.
    ASSERT_TRUE(db.exec("INSERT INTO settings (key, value) VALUES ('ideas_since', '2025-01-01T00:00:00Z')").ok());
    for (const auto& c : cases) {
        // Clearing the other rows makes each round prove that its own call stored the four
        // settings, not an earlier one.
        ASSERT_TRUE(db.exec("DELETE FROM settings WHERE key != 'ideas_since'").ok());
        // The four other values differ from the defaults, so the rows compared below can come only
        // from this call.
        std::string err = call_err("save_settings", settings({{"briefing_chars", 7000},
                                                              {"language", "es"},
                                                              {"auto_ideas", false},
                                                              {"catch_up_ideas", true},
                                                              {"ideas_since", c.given}}));
        EXPECT_EQ(err, "ideas_since: " + c.reason) << c.given;
        EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"briefing_chars", "7000"},
                                                               {"language", "es"},
                                                               {"auto_ideas", "off"},
                                                               {"catch_up_ideas", "on"},
                                                               {"ideas_since", "2025-01-01T00:00:00Z"}}))
            << c.given;
    }
}

// Unlike a date that does not parse, a record of the wrong shape is refused as a whole, before its
// first setting is stored.
TEST_F(SettingsTest, ARefusedRecordStoresNothing) {
    // 6e3 and 6000.0 are whole in value but parse as floating-point numbers, so they are refused.
    // So is 18446744073709551616, which is 2^64 and too large for an unsigned 64-bit integer; the
    // number one below it is accepted and clamped. Null is refused here for the required fields
    // and for auto_ideas, though ideas_since accepts it.
    const std::vector<Json> cases = {
        Json::object(),
        Json{{"settings", nullptr}},
        Json{{"settings", "briefing_chars=6000"}},
        Json{{"settings", {{"briefing_chars", 6000}}}},
        Json{{"settings", {{"language", "en"}}}},
        settings({{"briefing_chars", -1}}),
        settings({{"briefing_chars", 1.5}}),
        settings({{"briefing_chars", Json::parse("6e3")}}),
        settings({{"briefing_chars", Json::parse("6000.0")}}),
        settings({{"briefing_chars", Json::parse("18446744073709551616")}}),
        settings({{"briefing_chars", "6000"}}),
        settings({{"briefing_chars", nullptr}}),
        settings({{"language", nullptr}}),
        settings({{"language", 1}}),
        settings({{"auto_ideas", nullptr}}),
        settings({{"auto_ideas", "on"}}),
        settings({{"catch_up_ideas", 1}}),
        settings({{"ideas_since", 20250301}}),
    };
    for (const auto& args : cases) {
        std::string err = call_err("save_settings", args);
        EXPECT_NE(err.find("save_settings"), std::string::npos) << args.dump() << ": " << err;
        EXPECT_NE(err.find("settings"), std::string::npos) << err;
    }
    // Checked once after the loop, since a row left by any of the cases would still be there.
    EXPECT_TRUE(rows().empty());
}

// The two marks are independent: finishing the onboarding leaves the tour undone.
TEST_F(SettingsTest, OnboardingAndTourAreDoneOnceTheirRowExists) {
    EXPECT_EQ(call_ok("onboarding_done"), false);
    EXPECT_EQ(call_ok("tour_done"), false);
    EXPECT_EQ(call_ok("finish_onboarding"), Json(nullptr));
    EXPECT_EQ(call_ok("onboarding_done"), true);
    EXPECT_EQ(call_ok("tour_done"), false);
    auto at = row("onboarding_done");
    ASSERT_TRUE(at);
    // A UTC time with whole seconds, such as 2025-03-01T08:00:00Z, has 20 characters.
    EXPECT_EQ(at->size(), 20u);
    EXPECT_EQ(at->back(), 'Z');

    // The empty value shows that the row's existence decides, not its text. Finishing the tour
    // afterwards replaces that empty text with a time.
    ASSERT_TRUE(db.exec("INSERT INTO settings (key, value) VALUES ('tour_done', '')").ok());
    EXPECT_EQ(call_ok("tour_done"), true);
    EXPECT_EQ(call_ok("finish_tour"), Json(nullptr));
    EXPECT_EQ(row("tour_done")->size(), 20u);
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM events").value(), 0) << "settings write no event";
}

}  // namespace
}  // namespace noverra::test
