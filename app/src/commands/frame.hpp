// The frame every interface command follows: arguments read by key from one
// JSON object with strict types, the state of the command's class, one answer.
// Command bodies are plain functions; the dispatcher and the transports (window
// bridge, test host) hold no command logic.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noverra/error.hpp"
#include "state/state.hpp"

namespace noverra::app {

// The arguments of one call. Readers fail with a text naming the command and the
// key; a missing key fails a required argument and reads an optional one (a type
// that allows null) as none, as does null. Keys no argument uses are ignored.
struct Args {
    std::string_view command;
    const Json& object;
};

Result<std::string> arg_text(const Args& a, std::string_view key);
Result<int64_t> arg_i64(const Args& a, std::string_view key);
Result<uint64_t> arg_u64(const Args& a, std::string_view key);
Result<bool> arg_bool(const Args& a, std::string_view key);
Result<std::optional<std::string>> arg_opt_text(const Args& a, std::string_view key);
Result<std::optional<int32_t>> arg_opt_i32(const Args& a, std::string_view key);
Result<std::optional<int64_t>> arg_opt_i64(const Args& a, std::string_view key);
Result<std::optional<uint32_t>> arg_opt_u32(const Args& a, std::string_view key);
Result<std::vector<std::string>> arg_texts(const Args& a, std::string_view key);
Result<std::vector<int64_t>> arg_i64s(const Args& a, std::string_view key);
// The raw value of a record argument (Edit, MemoryFilter, MapFilter, Settings, list
// of Share): present and not null, else the missing-key error. The owning command
// reads the record's fields with its own reader and reports a wrong shape with
// `arg_error`.
Result<const Json*> arg_record(const Args& a, std::string_view key);
Result<const Json*> arg_opt_record(const Args& a, std::string_view key);
// The arguments object of one call as a transport received it as text. A key given
// twice inside an argument's record (an edit, a filter, a share) is refused the way the
// record's reader refuses any other malformed field; among the top-level keys the last
// one counts, as it does for the page's own objects.
Result<Json> parse_arguments(std::string_view command, std::string_view text);
// The text of an ill-typed argument: names the argument, the command and the reason.
Error arg_error(const Args& a, std::string_view key, std::string_view reason);

// Where a body runs and what state it takes.
enum class ExecClass {
    SharedConnection,  // holds Mnem's lock for the body, on the shared connection
    OwnConnection,     // on the blocking pool, opens its own connection on DataDir
    Blocking,          // on the blocking pool, no state (runs Claude Code's command)
    Inline,            // in the task, no state
    Updates,           // in the task, with the application handle (Updates)
};

// What a body gets: the application handle, and for the shared-connection class the
// shared connection, locked by the frame for exactly the body's run.
struct CommandContext {
    AppState& app;
    Database* db = nullptr;  // set for ExecClass::SharedConnection only
};

// Reads its arguments first (no store access before they are all read), then runs.
// The result is the answer's JSON (null for a command without a result).
using CommandBody = Result<Json> (*)(CommandContext& ctx, const Args& args);

struct CommandSpec {
    std::string_view name;
    ExecClass exec;
    CommandBody body;
};

// The 71 commands, in no particular order.
const std::vector<CommandSpec>& command_table();

// One answer: the compact JSON text of the result, or the error text.
struct Answer {
    bool ok = false;
    std::string text;
};
using Reply = std::function<void(Answer)>;

// The shell's and the test host's entry: false when the name is none of the 71
// commands (the caller then answers "Command <name> not found" itself); otherwise
// the command runs as a task on the app's runtime and `reply` is called exactly once.
bool dispatch_command(AppState& app, std::string_view name, Json args, Reply reply);

// Runs one call to completion on the calling thread (tests, benchmarks).
Answer invoke_now(AppState& app, std::string_view name, const Json& args);

// The error text the page shows: the message chain, outermost first, joined by ": ".
std::string error_text(const Error& e);

// The transports' answer to a name that is none of the commands.
std::string not_found_text(std::string_view name);

// The text every shared-connection command answers once a body failed abnormally
// while holding Mnem's lock.
inline constexpr std::string_view POISONED_TEXT = "poisoned lock: another task failed inside";

// The spec of a command name, or null (the dispatcher's matching, without running it).
const CommandSpec* find_command(std::string_view name);

// The frame of one command, for a spec of the table or one of a test's own:
// started as a task (the reply is called exactly once), or run on the calling thread.
void dispatch_spec(AppState& app, const CommandSpec& spec, Json args, Reply reply);
Answer run_frame(AppState& app, const CommandSpec& spec, const Json& args);

}  // namespace noverra::app
