// The dispatcher and the command frame, driven through JSON as the page drives them.
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "app/support/app_fixture.hpp"
#include "commands/bodies.hpp"

namespace noverra::test {
namespace {

using app::CommandContext;
using app::CommandSpec;
using app::ExecClass;
using app::find_command;
using app::POISONED_TEXT;
using app::Args;

// The size, the shortest and the longest name are pinned as exact numbers. Adding or removing a
// command means changing both counts of 71, and a name shorter than 5 or longer than 22 bytes
// means changing a bound as well.
TEST(CommandTableTest, SeventyOneDistinctNamesOfFiveToTwentyTwoBytesEachFoundByItself) {
    const auto& table = app::command_table();
    ASSERT_EQ(table.size(), 71u);
    // The set drops repeats, so its final size of 71 proves that no two entries share a name.
    std::set<std::string_view> names;
    // Both start outside the expected range, 99 above and 0 below, so the first entry replaces
    // them.
    size_t shortest = 99, longest = 0;
    for (const auto& spec : table) {
        names.insert(spec.name);
        shortest = std::min(shortest, spec.name.size());
        longest = std::max(longest, spec.name.size());
        // Addresses are compared, not names: the lookup must return the table's own entry. If two
        // entries shared a name, one of them would fail here.
        EXPECT_EQ(find_command(spec.name), &spec) << spec.name;
        EXPECT_NE(spec.body, nullptr) << spec.name;
    }
    EXPECT_EQ(names.size(), 71u);
    EXPECT_EQ(shortest, 5u);
    EXPECT_EQ(longest, 22u);
}

// The map holds only the exceptions, and a command missing from it must be SharedConnection. A new
// command of another class therefore fails here until it is listed.
TEST(CommandTableTest, OnlyUsageCloudPluginAndUpdateCommandsLeaveTheSharedConnection) {
    const std::map<std::string_view, ExecClass> others = {
        {"usage_report", ExecClass::OwnConnection},       {"usage_refresh", ExecClass::OwnConnection},
        {"cloud_status", ExecClass::OwnConnection},       {"cloud_sign_in", ExecClass::OwnConnection},
        {"cloud_sign_in_poll", ExecClass::OwnConnection}, {"cloud_sign_out", ExecClass::OwnConnection},
        {"cloud_enable", ExecClass::OwnConnection},       {"cloud_disable", ExecClass::OwnConnection},
        {"cloud_sync_now", ExecClass::OwnConnection},     {"cloud_recovery_code", ExecClass::OwnConnection},
        {"cloud_reset", ExecClass::OwnConnection},        {"cloud_delete_account", ExecClass::OwnConnection},
        {"integration_status", ExecClass::Blocking},      {"install_integration", ExecClass::Blocking},
        {"uninstall_integration", ExecClass::Blocking},   {"app_info", ExecClass::Inline},
        {"set_tools_allowed", ExecClass::Inline},         {"update_status", ExecClass::Updates},
        {"check_updates", ExecClass::Updates},            {"install_update", ExecClass::Updates},
    };
    for (const auto& spec : app::command_table()) {
        auto it = others.find(spec.name);
        // For example, "overview" is not in the map, so SharedConnection is wanted, while
        // "app_info" is found and wants Inline.
        ExecClass want = it == others.end() ? ExecClass::SharedConnection : it->second;
        EXPECT_EQ(spec.exec, want) << spec.name;
    }
}

// The found names come in pairs of equal length: "overview" and "app_info" have 8 bytes, "removed"
// and "restore" 7. "overvieW" differs from a real name in its last byte alone. "idea" (4 bytes)
// and "preview_remove_projects" (23) lie one byte outside the table's range of 5 to 22. The
// explicit length 9 keeps the zero byte inside the view; without it the view would end at that
// byte and equal "overview".
TEST(CommandTableTest, NamesOfTheSameLengthAreToldApartByTheirBytes) {
    const std::vector<std::pair<std::string_view, const char*>> cases = {
        {"overview", "overview"}, {"app_info", "app_info"}, {"removed", "removed"},
        {"restore", "restore"},   {"overvieW", nullptr},    {"restorE", nullptr},
        {"ideas", "ideas"},       {"idea", nullptr},        {"preview_remove_projects", nullptr},
        {"", nullptr},            {std::string_view("overview\0", 9), nullptr},
    };
    for (const auto& [name, want] : cases) {
        const CommandSpec* spec = find_command(name);
        if (want == nullptr) {
            EXPECT_EQ(spec, nullptr) << name;
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the pointer.
            ASSERT_NE(spec, nullptr) << name;
            EXPECT_EQ(spec->name, want);
        }
    }
}

// ---------------------------------------------------------------------------
// Argument readers

struct ReaderCase {
    const char* args;  // the arguments object
    const char* reader;
    const char* key;
    // The text "null" and a null pointer differ: "null" is a successful read of an empty optional,
    // a null pointer means the reader must fail. Each case sets exactly one of value and error.
    const char* value;  // the value read, as JSON; null for an error
    const char* error;  // a piece of the error text
};

// Calls the reader named by the string and turns its result into JSON, so that one table can cover
// readers of different result types. On success `error` is left untouched, which lets the caller
// check that it is still empty.
Json read_with(const char* reader, const Args& a, const char* key, std::string& error) {
    // Generic, because each reader returns a result around a different type.
    auto take = [&](auto r) -> Json {
        if (!r) {
            error = app::error_text(r.error());
            return Json();
        }
        // The choice has to be made at compile time: the double dereference below compiles for
        // optionals but not for a plain integer or bool. A reader with another optional type must
        // be added to this list.
        if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::optional<std::string>> ||
                      std::is_same_v<std::decay_t<decltype(*r)>, std::optional<int64_t>> ||
                      std::is_same_v<std::decay_t<decltype(*r)>, std::optional<int32_t>> ||
                      std::is_same_v<std::decay_t<decltype(*r)>, std::optional<uint32_t>>) {
            // The first star opens the result, the second the optional. An empty optional becomes
            // JSON null.
            return *r ? Json(**r) : Json();
        } else {
            return Json(*r);
        }
    };
    // A view makes the comparisons below compare characters; two `const char*` would compare
    // addresses.
    std::string_view r = reader;
    if (r == "text") return take(app::arg_text(a, key));
    if (r == "i64") return take(app::arg_i64(a, key));
    if (r == "u64") return take(app::arg_u64(a, key));
    if (r == "bool") return take(app::arg_bool(a, key));
    if (r == "opt_text") return take(app::arg_opt_text(a, key));
    if (r == "opt_i32") return take(app::arg_opt_i32(a, key));
    if (r == "opt_i64") return take(app::arg_opt_i64(a, key));
    if (r == "opt_u32") return take(app::arg_opt_u32(a, key));
    if (r == "texts") return take(app::arg_texts(a, key));
    if (r == "i64s") return take(app::arg_i64s(a, key));
    // A misspelt reader name in the table fails the test by itself, even in a case where JSON null
    // is the expected value.
    ADD_FAILURE() << "no reader " << reader;
    return Json();
}

// No value is converted: "7" is no integer, 1 is no boolean, and 2.0 is refused although it is
// whole. Optional readers take a missing key and null as empty, but still refuse a wrong type. The
// two overflow cases fail differently: 9223372036854775808 still fits an unsigned 64-bit integer
// and is out of range for i64, while 18446744073709551616 fits no integer type and is parsed as
// floating point. Arguments that are an array simply have no keys.
TEST(ArgReaderTest, StrictTypesNamedKeysAndOptionalNull) {
    const ReaderCase cases[] = {
        {R"({"id":"m1"})", "text", "id", R"("m1")", nullptr},
        {R"({"id":7})", "text", "id", nullptr, "invalid type: integer `7`, expected a string"},
        {R"({"id":null})", "text", "id", nullptr, "invalid type: null"},
        {R"({})", "text", "id", nullptr, "missing required key id"},
        {R"({"id":-9223372036854775808})", "i64", "id", "-9223372036854775808", nullptr},
        {R"({"id":9223372036854775807})", "i64", "id", "9223372036854775807", nullptr},
        {R"({"id":9223372036854775808})", "i64", "id", nullptr, "expected i64"},
        {R"({"id":18446744073709551616})", "i64", "id", nullptr, "floating point"},
        {R"({"id":1.5})", "i64", "id", nullptr, "invalid type: floating point `1.5`"},
        {R"({"id":2.0})", "i64", "id", nullptr, "floating point"},
        {R"({"id":"7"})", "i64", "id", nullptr, "invalid type: string \"7\""},
        {R"({"id":true})", "i64", "id", nullptr, "invalid type: boolean `true`"},
        {R"({"limit":18446744073709551615})", "u64", "limit", "18446744073709551615", nullptr},
        {R"({"limit":-1})", "u64", "limit", nullptr, "invalid value: integer `-1`, expected u64"},
        {R"({"pinned":true})", "bool", "pinned", "true", nullptr},
        {R"({"pinned":1})", "bool", "pinned", nullptr, "expected a boolean"},
        {R"({"pinned":"true"})", "bool", "pinned", nullptr, "expected a boolean"},
        {R"({"code":null})", "opt_text", "code", "null", nullptr},
        {R"({})", "opt_text", "code", "null", nullptr},
        {R"({"code":"ab"})", "opt_text", "code", R"("ab")", nullptr},
        {R"({"code":5})", "opt_text", "code", nullptr, "expected a string"},
        {R"({"days":2147483647})", "opt_i32", "days", "2147483647", nullptr},
        {R"({"days":2147483648})", "opt_i32", "days", nullptr, "expected i32"},
        {R"({"days":-1})", "opt_u32", "days", nullptr, "expected u32"},
        {R"({"days":4294967295})", "opt_u32", "days", "4294967295", nullptr},
        {R"({"project_id":4})", "opt_i64", "projectId", "null", nullptr},
        {R"({"projectId":4,"extra":[1]})", "opt_i64", "projectId", "4", nullptr},
        {R"({"ids":["a","b"]})", "texts", "ids", R"(["a","b"])", nullptr},
        {R"({"ids":["a",1]})", "texts", "ids", nullptr, "expected a string"},
        {R"({"ids":"a"})", "texts", "ids", nullptr, "expected a sequence"},
        {R"({"ids":[1,-2]})", "i64s", "ids", "[1,-2]", nullptr},
        {R"({"ids":[1,2.5]})", "i64s", "ids", nullptr, "floating point"},
        {R"([1])", "text", "id", nullptr, "missing required key id"},
    };
    for (const auto& c : cases) {
        Json object = Json::parse(c.args);
        // The command name given here is the one the error texts must quote below.
        Args a{"approve", object};
        std::string error;
        Json got = read_with(c.reader, a, c.key, error);
        SCOPED_TRACE(std::string(c.reader) + " " + c.args);
        if (c.value != nullptr) {
            EXPECT_EQ(error, "");
            // Compared as JSON values, so an empty optional, returned as a default Json, equals
            // the parsed text "null".
            EXPECT_EQ(got, Json::parse(c.value));
        } else {
            // Only a piece of the message is matched; its remaining wording may change without
            // breaking the case.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // Every argument error names the argument and the command.
            EXPECT_NE(error.find(std::string("`") + c.key + "`"), std::string::npos) << error;
            EXPECT_NE(error.find("`approve`"), std::string::npos) << error;
        }
    }
}

// A record reader answers with a pointer inside its result. "edit" is present but null and
// "settings" is absent, and the required reader refuses both alike.
TEST(ArgReaderTest, RecordIsRequiredUnlessOptionalAndNullCountsAsMissing) {
    Json object = Json::parse(R"({"filter":{"scope":"global"},"edit":null})");
    Args a{"list_memories", object};
    auto filter = app::arg_record(a, "filter");
    ASSERT_TRUE(filter.ok());
    // One star opens the result, the second follows the pointer to the record.
    EXPECT_EQ((**filter)["scope"], "global");
    EXPECT_FALSE(app::arg_record(a, "edit").ok());
    EXPECT_FALSE(app::arg_record(a, "settings").ok());
    auto none = app::arg_opt_record(a, "edit");
    ASSERT_TRUE(none.ok());
    // Success with a null pointer means "not given", which a caller must tell apart from a failed
    // read.
    EXPECT_EQ(*none, nullptr);
}

// A record's field given twice would let one transport read another value than the
// page meant; the arguments' own keys keep the last value, as the page's objects do.
TEST(ParseArgumentsTest, RepeatedKeyInsideARecordIsRefusedNamingTheArgument) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
    };
    // A repeat counts only within one and the same record, at any depth shown here. The second
    // share holds `project_id` twice (2, then 3) and is refused, with the error naming the outer
    // argument `shares`. Two shares with one `project_id` each are fine, and so are `a.x` and
    // `b.x`. The top-level `id` given twice is accepted.
    const Case cases[] = {
        {R"({"id":"m1","edit":{"name":"a","name":"b"}})",
         "invalid args `edit` for command `edit_memory`: duplicate field `name`"},
        {R"({"shares":[{"memory_id":"m1","project_id":1},{"project_id":2,"memory_id":"m2","project_id":3}]})",
         "invalid args `shares` for command `edit_memory`: duplicate field `project_id`"},
        {R"({"id":"m1","id":"m2"})", nullptr},
        {R"({"shares":[{"project_id":1},{"project_id":2}]})", nullptr},
        {R"({"edit":{"a":{"x":1},"b":{"x":2}}})", nullptr},
        {R"({"id":)", "the arguments are not valid JSON"},
        {R"(["m1"])", "the arguments are not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = app::parse_arguments("edit_memory", c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(parsed.ok()) << app::error_text(parsed.error());
        } else {
            ASSERT_FALSE(parsed.ok());
            // The whole text must match here, not just a piece of it.
            EXPECT_EQ(app::error_text(parsed.error()), c.error);
        }
    }
    // Accepting a repeated top-level key is not enough: the later value, m2, must be the one that
    // is kept.
    EXPECT_EQ((*app::parse_arguments("approve", R"({"id":"m1","id":"m2"})"))["id"], "m2");
}

// ---------------------------------------------------------------------------
// The frame, with bodies of the test's own

class FrameTest : public AppFixture {};

// "zeta" is set before "alpha", so an answer that sorted its keys would be noticed. The byte 0xff
// can never occur in valid UTF-8.
Result<Json> ordered_body(CommandContext&, const Args&) {
    Json j = Json::object();
    j["zeta"] = 1;
    j["alpha"] = Json::array({"x", std::string("bad \xff byte")});
    return j;
}

// Each context() wraps what is already there, so the last one added is the outermost and is
// printed first.
Result<Json> failing_body(CommandContext&, const Args&) {
    return Error("no such idea").context("reading m1").context("approve failed");
}

// Reads its arguments the way the bodies do: a required flag and an optional project.
Result<Json> flag_body(CommandContext&, const Args& a) {
    // A failed read ends the body with the reader's error, so without `allowTools` the project is
    // never looked at.
    NV_TRY_ASSIGN(bool allow, app::arg_bool(a, "allowTools"));
    NV_TRY_ASSIGN(auto project, app::arg_opt_i64(a, "projectId"));
    // A project that was not given is written as null, which lets the answers show that a wrongly
    // spelt key was ignored.
    return Json{{"allow", allow}, {"project", project ? Json(*project) : Json()}};
}

Result<Json> throwing_body(CommandContext& ctx, const Args&) {
    // A body that breaks half way through a change on the shared connection.
    (void)ctx.db->exec("BEGIN");
    // The exception leaves with the transaction still open: this body neither commits nor rolls
    // back its BEGIN.
    throw std::runtime_error("index out of range");
}

// run_frame returns the answer directly, with no callback to wait for, so the frame can be checked
// apart from the dispatching.
TEST_F(FrameTest, AnswersCompactJsonInTheBodysKeyOrderWithInvalidUtf8Replaced) {
    CommandSpec spec{"ordered", ExecClass::SharedConnection, ordered_body};
    auto a = app::run_frame(*app, spec, Json::object());
    ASSERT_TRUE(a.ok);
    // Compact means no spaces after colons or commas. The three bytes EF BF BD are U+FFFD, the
    // replacement character, standing in place of the single byte 0xff.
    EXPECT_EQ(a.text, "{\"zeta\":1,\"alpha\":[\"x\",\"bad \xEF\xBF\xBD byte\"]}");
}

// The body adds "reading m1" first and "approve failed" second; the text runs the other way, from
// the outermost context down to the cause.
TEST_F(FrameTest, ErrorTextIsTheChainOutermostFirst) {
    CommandSpec spec{"failing", ExecClass::OwnConnection, failing_body};
    auto a = app::run_frame(*app, spec, Json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "approve failed: reading m1: no such idea");
}

TEST_F(FrameTest, MissingRequiredKeyFailsAndSnakeCaseOrExtraKeysAreIgnored) {
    CommandSpec spec{"install_integration", ExecClass::Blocking, flag_body};
    // `allow_tools` does not stand in for `allowTools`, so the required flag counts as missing.
    auto missing = app::run_frame(*app, spec, Json::parse(R"({"allow_tools":true})"));
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.text.find("missing required key allowTools"), std::string::npos) << missing.text;
    // `project_id` is passed over without an error, so the project comes out as null and not as 3.
    auto snake = app::run_frame(*app, spec, Json::parse(R"({"allowTools":false,"project_id":3,"other":1})"));
    ASSERT_TRUE(snake.ok) << snake.text;
    EXPECT_EQ(snake.text, R"({"allow":false,"project":null})");
    auto camel = app::run_frame(*app, spec, Json::parse(R"({"allowTools":true,"projectId":3})"));
    EXPECT_EQ(camel.text, R"({"allow":true,"project":3})");
}

// "approvE" has the length of a real name, and the 15 bytes of "nothing_like_it" lie within the
// table's range, so length alone cannot rule them out.
TEST_F(FrameTest, UnknownAndWrongLengthNamesAreNotFound) {
    for (const char* name : {"idea", "preview_remove_projects", "approvE", "nothing_like_it"}) {
        EXPECT_EQ(call(name).text, std::string("Command ") + name + " not found");
        // For an unknown name dispatch_command returns false and must not call the callback;
        // reporting the failure is left to its caller.
        EXPECT_FALSE(app::dispatch_command(*app, name, Json::object(), [](Answer) { FAIL() << "answered"; }));
    }
}

// The poisoning belongs to the app, not to the spec that broke: a body of the test's own throws,
// and afterwards real shared commands are refused. The commands that do not use the shared
// connection are only required not to answer with the poisoned text; whether they succeed is not
// checked.
TEST_F(FrameTest, BodyThrowingUnderTheLockPoisonsSharedCommandsButNotOwnConnectionOnes) {
    CommandSpec spec{"breaks", ExecClass::SharedConnection, throwing_body};
    auto broke = app::run_frame(*app, spec, Json::object());
    EXPECT_FALSE(broke.ok);
    EXPECT_NE(broke.text.find("index out of range"), std::string::npos) << broke.text;
    EXPECT_EQ(call_err("overview"), POISONED_TEXT);
    EXPECT_EQ(call_err("change_marker"), POISONED_TEXT);
    EXPECT_NE(call("usage_report").text, POISONED_TEXT);
    EXPECT_NE(call("app_info").text, POISONED_TEXT);
}

// An exception in a Blocking body must be turned into an ordinary error answer holding the
// command's name and the exception's text. The shared lock is not involved, so the poisoned flag
// must stay false.
TEST_F(FrameTest, BodyThrowingOnTheBlockingPoolAnswersATextAndLeavesTheLockUsable) {
    CommandSpec spec{"breaks", ExecClass::Blocking, [](CommandContext&, const Args&) -> Result<Json> {
                         throw std::logic_error("bad state");
                     }};
    // The answer may come on another thread. The promise carries it back, and get() below waits
    // for it, which also keeps `p` alive until the callback has used it. A second answer would
    // throw, since a promise can be set once.
    std::promise<Answer> p;
    app::dispatch_spec(*app, spec, Json::object(), [&](Answer a) { p.set_value(a); });
    auto a = p.get_future().get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "command breaks ended abnormally: bad state");
    EXPECT_FALSE(app->mnem.poisoned.load());
    EXPECT_NE(call("overview").text, POISONED_TEXT);
}

std::atomic<int> g_inside{0};
std::atomic<int> g_most_inside{0};

// Counts the bodies that are running at the same moment and records the highest number seen.
Result<Json> counting_body(CommandContext& ctx, const Args&) {
    EXPECT_NE(ctx.db, nullptr);
    int now = ++g_inside;
    int seen = g_most_inside.load();
    // Raises the maximum without a lock. When the exchange fails, `seen` is reloaded with the
    // current value, and the loop ends once that value is no lower than `now`. With now = 2 and
    // seen = 1, a 2 is stored, unless another thread got there first.
    while (now > seen && !g_most_inside.compare_exchange_weak(seen, now)) {
    }
    // Keeps each body inside long enough for a second one to overlap it if nothing held it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    --g_inside;
    return Json();
}

TEST_F(FrameTest, SharedConnectionBodiesNeverRunAtTheSameTime) {
    // The counters are globals, so a repeated run in the same process would otherwise start from
    // old values.
    g_inside = 0;
    g_most_inside = 0;
    CommandSpec spec{"counting", ExecClass::SharedConnection, counting_body};
    constexpr int calls = 8;
    // Sized once and never grown, because each callback holds a reference to its own element.
    std::vector<std::promise<Answer>> answers(calls);
    for (auto& p : answers) app::dispatch_spec(*app, spec, Json::object(), [&p](Answer a) { p.set_value(a); });
    // All eight answers must be in before the maximum is read and before the promises go out of
    // scope.
    for (auto& p : answers) EXPECT_TRUE(p.get_future().get().ok);
    // Exactly 1, not at most 1: a 0 would mean that no body had run.
    EXPECT_EQ(g_most_inside.load(), 1);
}

// The body is a plain function and cannot capture the promise, so it reaches it through this
// pointer. It must be set before the holder is dispatched.
std::promise<void>* g_release = nullptr;

// A promise hands out its future once, so this body can run only once for each promise set. The
// time limit turns a deadlock into an error answer instead of a hanging run.
Result<Json> holding_body(CommandContext&, const Args&) {
    // Holds Mnem's lock until the own-connection command has answered.
    if (g_release->get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return Error("the own-connection command waited for the lock");
    return Json("held");
}

// If usage_report needed the lock, it would wait until the holder gave up after ten seconds. The
// holder's answer would then be its error text, and the last check would fail.
TEST_F(FrameTest, OwnConnectionCommandAnswersWhileASharedOneHoldsTheLock) {
    std::promise<void> release;
    g_release = &release;
    CommandSpec holder{"holder", ExecClass::SharedConnection, holding_body};
    std::promise<Answer> held;
    app::dispatch_spec(*app, holder, Json::object(), [&](Answer a) { held.set_value(a); });
    while (app->mnem.lock.try_lock()) {  // wait until the holder has the lock
        // Getting the lock means the holder has not taken it yet, so it is given back at once for
        // the holder to take.
        app->mnem.lock.unlock();
        std::this_thread::yield();
    }
    Answer usage = call("usage_report");
    EXPECT_NE(usage.text, POISONED_TEXT);
    // Released only after usage_report has answered; that order is what the test proves.
    release.set_value();
    // The answer is JSON text, so the string arrives with its quotes.
    EXPECT_EQ(held.get_future().get().text, "\"held\"");
}

}  // namespace
}  // namespace noverra::test
