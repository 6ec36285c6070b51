/*
 * Installs the plugin into Claude Code and reports its state. An install lays out a marketplace
 * folder under the data directory, holding manifests, fixed files and a copy of the command-line
 * program, and then runs `claude` to register that folder and install or update from it. The files
 * have to be on disk before `claude` is pointed at them, so the order of the steps matters. No
 * state is kept between calls: the probe asks `claude` afresh, before installing to choose the
 * command and afterwards to build the answer. Failures travel up as Error values, often with the
 * path or step added as context.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "integration/internal.hpp"
#include "noverra/text.hpp"

namespace noverra::app {

namespace fs = std::filesystem;
using SortedJson = nlohmann::json;  // the manifests list their members in byte order of their keys

namespace {

constexpr const char* kPluginManifest =
    R"({"name": "noverra", "description": "Shared memory across all your projects: Claude starts every session with what it learned elsewhere, and you review it all in the Noverra dashboard.", "version": "0.0.0", "keywords": ["memory", "knowledge-base", "mcp"]})";

SortedJson plugin_manifest() {
    // Parsed without the no-throw flag, so a syntax error in the literal would surface as an
    // exception at run time.
    SortedJson m = SortedJson::parse(kPluginManifest);
    // The version comes from the build, because read_plugin_list and refresh_plugin compare what
    // Claude Code reports with the app's version to detect an outdated plugin.
    m["version"] = APP_VERSION;
    return m;
}

Status write_text(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (f) f.write(text.data(), std::streamsize(text.size()));
    // Closed by hand because buffered bytes may only reach the file now. A full disk can show up
    // at this step, and the destructor would swallow that failure.
    if (f) f.close();
    if (!f) return Error(std::strerror(errno)).context("writing " + p.string());
    return {};
}

// A folder that already exists is not an error for create_directories, so repeated installs pass
// through here.
Status make_dir(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return Error(ec.message()).context("creating " + p.string());
    return {};
}

// The copy of the command-line program that Claude Code starts. Replaced by a
// rename, so a chat still running the old copy keeps it, and a new start gets
// the old or the new file whole.
Status replace_program(const fs::path& program, const fs::path& plugin_dir) {
    fs::path target = plugin_dir / "bin/noverra";
    // The temporary file sits in the same folder as the target, which keeps the rename within one
    // filesystem.
    fs::path tmp = plugin_dir / "bin/noverra.new";
    std::error_code ec;
    // Clears what an interrupted earlier copy may have left. The result is ignored, since
    // copy_file sets ec again.
    fs::remove(tmp, ec);
    fs::copy_file(program, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        // The data is flushed to disk before the rename. Otherwise a crash could leave the final
        // name pointing at a file whose contents were never written. A read-only descriptor is
        // enough for fsync.
        int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
        // errno is taken before close, which could overwrite it.
        if (fd < 0 || ::fsync(fd) != 0) ec = std::error_code(errno, std::generic_category());
        if (fd >= 0) ::close(fd);
    }
    if (ec)
        return Error(ec.message()).context("copying " + program.string() + " to " + tmp.string());
    fs::rename(tmp, target, ec);
    if (ec) return Error(ec.message()).context("replacing " + target.string());
    return {};
}

Result<fs::path> program_beside_executable() {
    std::error_code ec;
    // The kernel's link names the running binary whatever the working directory or argv[0] is. A
    // program at /opt/app/gui yields /opt/app/noverra; whether that file exists is checked later,
    // by install_plugin_copying.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error(ec.message()).context("finding the running program");
    if (!exe.has_parent_path()) return Error("no exe dir");
    return exe.parent_path() / "noverra";
}

// "~/…" for a path inside the home folder, compared by whole components.
std::string shown_path(const fs::path& p) {
    // Dropping empty and "." components makes "/home/u/" and "/home/u" equal. A ".." is kept as it
    // stands, not resolved.
    auto parts = [](const fs::path& x) {
        std::vector<std::string> v;
        for (const auto& c : x)
            if (!c.empty() && c != ".") v.push_back(c.string());
        return v;
    };
    auto home = parts(claude_home());
    auto path = parts(p);
    // With the home /home/u, the path /home/u/.claude/x is shown as "~/.claude/x", while
    // /home/u2/x stays whole because "u2" is a different component from "u".
    if (path.size() < home.size() || !std::equal(home.begin(), home.end(), path.begin()))
        return utf8_lossy(p.string());
    std::string rest;
    for (size_t i = home.size(); i < path.size(); ++i) {
        if (i > home.size()) rest += "/";
        rest += path[i];
    }
    return utf8_lossy("~/" + rest);
}

// Turns "1.2.3 (Claude Code)" plus a newline into "1.2.3": the first trim exposes the suffix, the
// loop cuts it, and the second trim drops the space left before it. Text without the suffix is
// only trimmed.
std::string version_of(std::string_view printed) {
    constexpr std::string_view suffix = "(Claude Code)";
    std::string v = trim_unicode(printed);
    while (v.size() >= suffix.size() && v.compare(v.size() - suffix.size(), suffix.size(), suffix) == 0)
        v.resize(v.size() - suffix.size());
    return trim_unicode(v);
}

// Fills the plugin fields from `claude plugin list --json`; anything unexpected
// leaves the plugin not installed.
void read_plugin_list(const std::string& out, IntegrationStatus& s) {
    // With exceptions off, malformed text gives a discarded value, which is not an array and so
    // ends at the next check.
    SortedJson list = SortedJson::parse(out, nullptr, false);
    if (!list.is_array()) return;
    for (const auto& e : list) {
        if (!e.is_object()) continue;
        auto id = e.find("id");
        if (id == e.end() || !id->is_string() || id->get_ref<const std::string&>() != PLUGIN_ID) continue;
        s.installed = true;
        auto enabled = e.find("enabled");
        // A missing or non-boolean "enabled" counts as disabled.
        s.enabled = enabled != e.end() && enabled->is_boolean() && enabled->get<bool>();
        auto version = e.find("version");
        if (version != e.end() && version->is_string()) s.plugin_version = version->get<std::string>();
        // Tests for a difference, not for newer or older. An entry without a version also counts
        // as having an update, because an empty optional never equals a filled one.
        s.update_available = s.plugin_version != std::optional<std::string>(APP_VERSION);
        return;
    }
}

// For commands where only success matters: the printed text is dropped and the error is passed on.
Result<void> run_ignoring_output(const fs::path& claude, const std::vector<std::string>& args) {
    auto r = run_claude(claude, args);
    if (!r) return std::move(r).error();
    return {};
}

}  // namespace

namespace integration {

std::string plugin_manifest_text() { return plugin_manifest().dump(2); }

std::string marketplace_manifest_text() {
    // The description is taken from the plugin manifest so the two files agree. The source
    // "./plugin" is relative to the marketplace folder and has to match the folder name used in
    // install_plugin_copying.
    SortedJson entry = {{"description", plugin_manifest()["description"]},
                        {"name", PLUGIN_NAME},
                        {"source", "./plugin"},
                        {"version", APP_VERSION}};
    SortedJson m = {{"description", "Noverra for Claude Code"},
                    {"name", MARKETPLACE_NAME},
                    {"owner", {{"name", "Noverra"}}},
                    {"plugins", SortedJson::array({entry})}};
    return m.dump(2);
}

Result<IntegrationStatus> install_plugin_copying(const fs::path& data_dir, bool allow_tools,
                                                 const std::optional<fs::path>& given_program) {
    // Looked up first, so without `claude` nothing is written to disk.
    auto claude = find_claude();
    if (!claude) return Error(CLAUDE_NOT_FOUND);

    const fs::path market = data_dir / "integration";
    const fs::path plugin = market / "plugin";
    // write_text does not create parent folders, so each folder used by fixed_plugin_files has to
    // be listed here.
    for (const fs::path& d : {market / ".claude-plugin", plugin / ".claude-plugin", plugin / "hooks",
                              plugin / "commands", plugin / "bin"})
        NV_TRY(make_dir(d));

    NV_TRY(write_text(plugin / ".claude-plugin/plugin.json", plugin_manifest_text()));
    for (const auto& f : fixed_plugin_files()) NV_TRY(write_text(plugin / f.path, f.text));

    fs::path program;
    if (given_program) {
        program = *given_program;
    } else {
        NV_TRY_ASSIGN(program, program_beside_executable());
    }
    if (!is_regular_file_at(program))
        return Error("bundled noverra binary not found at " + program.string());
    NV_TRY(replace_program(program, plugin));
    // Written once the plugin it points to is complete, and before `claude` gets the folder.
    NV_TRY(write_text(market / ".claude-plugin/marketplace.json", marketplace_manifest_text()));

    // Any failure of "add" leads to an update by name, and only the error of that second command
    // is reported.
    if (!run_claude(*claude, {"plugin", "marketplace", "add", utf8_lossy(market.string())}))
        NV_TRY(run_ignoring_output(*claude, {"plugin", "marketplace", "update", MARKETPLACE_NAME}));

    IntegrationStatus before = probe_integration();
    if (before.installed) {
        NV_TRY(run_ignoring_output(*claude, {"plugin", "update", PLUGIN_ID}));
        // `before` holds the state from ahead of the update, so a plugin that was disabled is
        // enabled again, also when refresh_plugin started the install.
        if (!before.enabled) NV_TRY(run_ignoring_output(*claude, {"plugin", "enable", PLUGIN_ID}));
    } else {
        NV_TRY(run_ignoring_output(*claude, {"plugin", "install", PLUGIN_ID}));
    }
    // False leaves the permission as it is; it does not withdraw it.
    if (allow_tools) NV_TRY(set_tools_permission(true));
    return probe_integration();
}

}  // namespace integration

// ordered_json keeps the members in the order they are added here, and absent texts become null
// rather than being left out.
nlohmann::ordered_json to_json(const IntegrationStatus& s) {
    auto text_or_null = [](const std::optional<std::string>& t) {
        return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["claude_path"] = text_or_null(s.claude_path);
    j["claude_version"] = text_or_null(s.claude_version);
    j["installed"] = s.installed;
    j["enabled"] = s.enabled;
    j["plugin_version"] = text_or_null(s.plugin_version);
    j["app_version"] = s.app_version;
    j["update_available"] = s.update_available;
    j["tools_allowed"] = s.tools_allowed;
    j["settings_path"] = s.settings_path;
    return j;
}

// Has no error result: whatever cannot be found out keeps its default. The settings are read
// first, so those two fields are filled even when `claude` is not found.
IntegrationStatus probe_integration() {
    IntegrationStatus s;
    const fs::path settings = claude_settings_path();
    s.tools_allowed = integration::settings_allow_tools(settings);
    s.settings_path = shown_path(settings);
    auto claude = find_claude();
    if (!claude) return s;
    s.claude_path = utf8_lossy(claude->string());
    if (auto v = run_claude(*claude, {"--version"})) s.claude_version = version_of(*v);
    if (auto list = run_claude(*claude, {"plugin", "list", "--json"})) read_plugin_list(*list, s);
    return s;
}

Result<IntegrationStatus> install_plugin(const fs::path& data_dir, bool allow_tools) {
    return integration::install_plugin_copying(data_dir, allow_tools, std::nullopt);
}

// An empty optional means there was nothing to do, which differs from an error. An installed
// plugin whose version is unknown is installed again. The tools permission is left alone by
// passing false.
Result<std::optional<IntegrationStatus>> refresh_plugin(const fs::path& data_dir) {
    IntegrationStatus s = probe_integration();
    if (!s.claude_path || !s.installed || s.plugin_version == std::optional<std::string>(s.app_version))
        return std::optional<IntegrationStatus>();
    NV_TRY_ASSIGN(IntegrationStatus after, install_plugin(data_dir, false));
    return std::optional<IntegrationStatus>(std::move(after));
}

}  // namespace noverra::app
