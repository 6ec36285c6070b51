// The settings screen's record and the onboarding and tour marks.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "commands/bodies.hpp"
#include "commands/maintenance_records.hpp"
#include "noverra/briefing.hpp"
#include "noverra/db.hpp"
#include "noverra/import.hpp"
#include "noverra/text.hpp"

namespace noverra::app {

namespace {

// ---------------------------------------------------------------------------
// The date and time of ideas_since

// Why a text is not an RFC 3339 date and time with an offset, in the words the
// settings screen shows; none when it is one.
std::optional<std::string_view> rfc3339_fault(std::string_view s) {
    // The returned views point into string literals, so they stay valid after the call.
    constexpr std::string_view too_short = "premature end of input";
    constexpr std::string_view invalid = "input contains invalid characters";
    constexpr std::string_view out_of_range = "input is out of range";
    constexpr std::string_view too_long = "trailing input";
    // The shortest complete form, "YYYY-MM-DDTHH:MM:SSZ", has 20 characters.
    if (count_chars(s) <= 18) return too_short;

    // Index of the next unread byte. The helpers move it only on success and never past the end,
    // which keeps the unsigned s.size() - at from wrapping.
    size_t at = 0;
    std::optional<std::string_view> fault;
    // Exactly `n` digits; on a fault, `fault` tells which.
    auto digits = [&](size_t n, int& out) {
        if (s.size() - at < n) {
            fault = too_short;
            return false;
        }
        out = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = s[at + i];
            if (c < '0' || c > '9') {
                fault = invalid;
                return false;
            }
            // Builds the number from the left: "59" gives 5, then 5 * 10 + 9 = 59. The callers ask
            // for four digits at most, so an int cannot overflow.
            out = out * 10 + (c - '0');
        }
        at += n;
        return true;
    };
    // Takes a test instead of a character, so one helper serves both a fixed separator and a
    // choice such as T, t or space.
    auto expect = [&](auto accepts) {
        if (at >= s.size()) {
            fault = too_short;
            return false;
        }
        if (!accepts(s[at])) {
            fault = invalid;
            return false;
        }
        ++at;
        return true;
    };
    auto is = [](char want) { return [want](char c) { return c == want; }; };
    auto in_range = [&](int v, int lo, int hi) {
        if (v >= lo && v <= hi) return true;
        fault = out_of_range;
        return false;
    };

    int year, month, day, hour, minute, second;
    // The order within the chain matters: || stops at the first failure, so each range test runs
    // only after digits() has filled its variable. The day is held to 31 here; the length of the
    // month is checked at the end.
    if (!digits(4, year) || !expect(is('-')) || !digits(2, month) || !in_range(month, 1, 12) || !expect(is('-')) ||
        !digits(2, day) || !in_range(day, 1, 31))
        return fault;
    if (!expect([](char c) { return c == 'T' || c == 't' || c == ' '; })) return fault;
    // Second 60 is let through because RFC 3339 allows leap seconds.
    if (!digits(2, hour) || !in_range(hour, 0, 23) || !expect(is(':')) || !digits(2, minute) ||
        !in_range(minute, 0, 59) || !expect(is(':')) || !digits(2, second) || !in_range(second, 0, 60))
        return fault;
    if (at < s.size() && s[at] == '.') {
        ++at;
        int first_digit;
        // A point needs at least one digit after it. Further digits are skipped whatever their
        // number, and their value is not used.
        if (!digits(1, first_digit)) return fault;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    }
    // A 19-character text such as "2024-05-01T10:20:30" gets past the length test at the top and
    // stops here for want of an offset.
    if (at >= s.size()) return too_short;
    if (s[at] == 'Z' || s[at] == 'z') {
        ++at;
    } else {
        if (!expect([](char c) { return c == '+' || c == '-'; })) return fault;
        int offset_hours, offset_minutes;
        if (!digits(2, offset_hours) || !expect(is(':'))) return fault;
        if (s.size() - at < 2) return too_short;
        // Looks at both minute digits before reading them, so "+05:75" is out of range while
        // "+05:7x" goes on to digits() and is reported as an invalid character.
        if (s[at] >= '6' && s[at] <= '9' && s[at + 1] >= '0' && s[at + 1] <= '9') return out_of_range;
        if (!digits(2, offset_minutes)) return fault;
        // Tested after the minutes, so "+24:0x" is reported for its character and "+24:00" for its
        // range.
        if (offset_hours > 23) return out_of_range;
    }
    if (at != s.size()) return too_long;
    static const int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month was held to 1 to 12 above, so the index stays inside the table. February gets 29
    // days in 2024 and 2000 but 28 in 1900. Coming last, this test lets a fault of form win:
    // "2023-02-30T10:00:00Zx" is reported as trailing input.
    if (day > days_in_month[month - 1] + (month == 2 && leap ? 1 : 0)) return out_of_range;
    return std::nullopt;
}

// The text as the store's UTC time with whole seconds, or the reason it is not a date and time.
Result<std::string> read_ideas_since(std::string_view text) {
    // Runs before the parser because parse_rfc3339 gives no reason when it refuses a text.
    if (auto fault = rfc3339_fault(text)) return Error(std::string(*fault));
    // The store's own reader agrees on the form and does the arithmetic.
    auto instant = parse_rfc3339(text);
    if (!instant) return Error("input contains invalid characters");
    // "2024-05-01T10:20:30+02:00" is stored as the moment 08:20:30 UTC.
    return format_timestamp(*instant);
}

// ---------------------------------------------------------------------------
// The Settings record as the page sends it

struct SettingsInput {
    uint64_t briefing_chars = 0;
    std::string language;
    // This default and the next apply when the page leaves the key out, and match those of
    // Settings.
    bool auto_ideas = true;
    bool catch_up_ideas = false;
    std::optional<std::string> ideas_since;
};

Result<SettingsInput> read_settings_input(const Args& args) {
    constexpr std::string_view key = "settings";
    NV_TRY_ASSIGN(const Json* record, arg_record(args, key));
    if (!record->is_object()) return arg_error(args, key, "invalid type: expected a Settings object");
    // Gives a pointer into the record, not a copy. nullptr means the key is absent; a key holding
    // JSON null gives a pointer to that null, which the type tests below then judge.
    auto field = [&](const char* name) -> const Json* {
        auto it = record->find(name);
        return it == record->end() ? nullptr : &*it;
    };
    auto missing = [&](const char* name) { return arg_error(args, key, std::string("missing field `") + name + "`"); };
    auto wrong = [&](const char* name, const char* expected) {
        return arg_error(args, key, std::string("invalid type for `") + name + "`: expected " + expected);
    };

    SettingsInput in;
    const Json* chars = field("briefing_chars");
    if (!chars) return missing("briefing_chars");
    // Parsed page text holds a non-negative integer as unsigned; a negative one, a
    // fraction, an exponent or anything past 64 bits is another kind of number.
    if (chars->is_number_unsigned())
        in.briefing_chars = chars->get<uint64_t>();
    else if (chars->is_number_integer() && chars->get<int64_t>() >= 0)
        in.briefing_chars = static_cast<uint64_t>(chars->get<int64_t>());
    else
        return wrong("briefing_chars", "an integer from 0 to 18446744073709551615");

    const Json* language = field("language");
    if (!language) return missing("language");
    if (!language->is_string()) return wrong("language", "a string");
    in.language = language->get<std::string>();

    // A missing switch takes its default, not the stored value: a save without auto_ideas turns it
    // back on.
    if (const Json* v = field("auto_ideas")) {
        if (!v->is_boolean()) return wrong("auto_ideas", "a boolean");
        in.auto_ideas = v->get<bool>();
    }
    if (const Json* v = field("catch_up_ideas")) {
        if (!v->is_boolean()) return wrong("catch_up_ideas", "a boolean");
        in.catch_up_ideas = v->get<bool>();
    }
    // Missing and null both mean no date, which makes the save remove the stored one.
    if (const Json* v = field("ideas_since"); v && !v->is_null()) {
        if (!v->is_string()) return wrong("ideas_since", "a string or null");
        in.ideas_since = v->get<std::string>();
    }
    return in;
}

// read_settings compares against these exact words, so both places must change together.
const char* on_off(bool v) { return v ? "on" : "off"; }

Result<Json> setting_present(Database& db, std::string_view key) {
    // Only the presence of the key counts; the stored value is not looked at.
    NV_TRY_ASSIGN(auto value, get_setting(db, key));
    return Json(value.has_value());
}

Result<Json> set_now(Database& db, std::string_view key) {
    NV_TRY(set_setting(db, key, now_timestamp()));
    return Json(nullptr);
}

}  // namespace

Result<Json> cmd_get_settings(CommandContext& ctx, const Args&) {
    NV_TRY_ASSIGN(Settings s, read_settings(*ctx.db));
    return to_json(s);
}

// Each step is a statement of its own: a date that does not parse leaves the
// four settings before it saved and the stored ideas_since as it was.
Result<Json> cmd_save_settings(CommandContext& ctx, const Args& args) {
    // The whole record is checked before the first write, so a missing field or a wrong type
    // changes nothing in the store.
    NV_TRY_ASSIGN(SettingsInput in, read_settings_input(args));
    Database& db = *ctx.db;
    // A number outside the limits is moved to the nearest one, not refused: 0 is saved as
    // BRIEFING_BUDGET_MIN.
    uint64_t chars = std::clamp(in.briefing_chars, BRIEFING_BUDGET_MIN, BRIEFING_BUDGET_MAX);
    NV_TRY(set_setting(db, "briefing_chars", std::to_string(chars)));
    NV_TRY(set_setting(db, "language", in.language));
    NV_TRY(set_setting(db, "auto_ideas", on_off(in.auto_ideas)));
    NV_TRY(set_setting(db, "catch_up_ideas", on_off(in.catch_up_ideas)));
    // Trimming first makes a text of nothing but spaces count as empty, so it clears the date
    // instead of failing as one.
    std::string since = in.ideas_since ? trim_unicode(*in.ideas_since) : std::string();
    if (since.empty()) {
        NV_TRY(db.execute("DELETE FROM settings WHERE key = ?1", "ideas_since"));
    } else {
        NV_TRY_ASSIGN(std::string utc, read_ideas_since(since).context("ideas_since"));
        NV_TRY(set_setting(db, "ideas_since", utc));
    }
    // The answer is read back from the store, so the page sees the limited budget and the UTC
    // date, not the values it sent.
    NV_TRY_ASSIGN(Settings s, read_settings(db));
    return to_json(s);
}

Result<Json> cmd_onboarding_done(CommandContext& ctx, const Args&) { return setting_present(*ctx.db, "onboarding_done"); }

// Must write the very key that cmd_onboarding_done looks for, or the mark would never be found.
Result<Json> cmd_finish_onboarding(CommandContext& ctx, const Args&) { return set_now(*ctx.db, "onboarding_done"); }

Result<Json> cmd_tour_done(CommandContext& ctx, const Args&) { return setting_present(*ctx.db, "tour_done"); }

Result<Json> cmd_finish_tour(CommandContext& ctx, const Args&) { return set_now(*ctx.db, "tour_done"); }

}  // namespace noverra::app
