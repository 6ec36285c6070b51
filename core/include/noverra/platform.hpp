// The small layer between the store and the operating system. Everything that
// differs between macOS and Linux lives behind these functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "noverra/error.hpp"

namespace noverra {

// The value of an environment variable, or none when it is not set.
std::optional<std::string> env_var(const char* name);
// HOME when set and not empty, else the current user's entry in the user database.
std::optional<std::filesystem::path> home_dir();
// The folder that holds per-user application data: on macOS the home folder's
// "Library/Application Support"; elsewhere XDG_DATA_HOME, else "~/.local/share".
std::optional<std::filesystem::path> app_support_dir();
// TMPDIR when set and not empty, else "/tmp".
std::filesystem::path temp_dir();
// The current working directory, or an error text.
std::optional<std::filesystem::path> current_dir(std::string* error = nullptr);

// The canonical path of an open folder or file, asked of the system in one step
// instead of resolving every component of its name; none when it cannot tell.
std::optional<std::filesystem::path> open_file_path(int fd);

// Writes all of `text` to `fd`, going on after interruptions and short writes.
// Returns 0, or the error number of the write that failed.
int write_fully(int fd, std::string_view text);

// Replaces `target` with `text` so that a crash leaves the old file or the new
// one whole, never a truncated one: the text goes to `tmp` beside it (made afresh,
// never through a link planted at that name; a stale file there is removed
// first), reaches the disk, and is renamed over the target, whose folder is
// flushed too. The new file keeps the old one's permission bits. `tmp` is gone
// afterwards, whether the replacement worked or not.
Status replace_file(const std::filesystem::path& target, std::string_view text, const std::filesystem::path& tmp);

// ---------------------------------------------------------------------------
// Processes (the hooks look for the Claude Code process that runs a chat)

// This process's parent.
int64_t parent_process_id();
// The parent of process `pid`, or none when it cannot be found.
std::optional<int64_t> process_parent_id(int64_t pid);
// The command name of process `pid` (what `ps -o comm=` shows), trimmed; none when
// it cannot be found.
std::optional<std::string> process_command_name(int64_t pid);

}  // namespace noverra
