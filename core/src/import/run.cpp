// The one entry point that brings Claude Code's folder into the store.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "import/internal.hpp"
#include "noverra/import.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace fs = std::filesystem;

namespace {

constexpr size_t CWD_SCAN_LINES = 200;

std::optional<std::string> cwd_from_transcripts(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!import_detail::has_jsonl_extension(it->path().filename().native())) continue;
        auto reader = LineReader::open(it->path());
        if (!reader) continue;
        for (size_t n = 0; n < CWD_SCAN_LINES && reader->next() == LineReader::Next::line; ++n) {
            std::string_view line = reader->line();
            if (reader->truncated() || line.find("\"cwd\"") == std::string_view::npos) continue;
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_object()) continue;
            auto cwd = j.find("cwd");
            if (cwd == j.end() || !cwd->is_string()) continue;
            const auto& text = cwd->get_ref<const std::string&>();
            if (encode_project_dir(text) == name) return text;
        }
    }
    return std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct NativeDir {
    std::optional<std::string> cwd;
    std::optional<int64_t> project_id;
};
using NativeDirs = std::map<std::string, NativeDir, std::less<>>;

// Every stored mapping at once: one query instead of one per folder.
Result<NativeDirs> read_native_dirs(Database& db) {
    NativeDirs out;
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT dir, cwd, project_id FROM native_dirs"));
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(std::string dir, st.get_text(0));
        NativeDir d;
        NV_TRY_ASSIGN(d.cwd, st.get_opt_text(1));
        NV_TRY_ASSIGN(d.project_id, st.get_opt_int(2));
        out.emplace(std::move(dir), std::move(d));
    }
    return out;
}

// The project a stored mapping gives the folder without looking into it.
std::optional<int64_t> stored_project(const NativeDirs& stored, const std::string& dir) {
    auto row = stored.find(dir);
    if (row == stored.end()) return std::nullopt;
    const NativeDir& d = row->second;
    if (d.cwd && d.project_id && !is_scratch_dir(*d.cwd)) return d.project_id;
    return std::nullopt;
}

// Maps one Claude Code project folder to a project id, or none to skip it.
Result<std::optional<int64_t>> map_folder(Database& db, const NativeDirs& stored, const fs::path& path,
                                          const std::string& dir) {
    if (auto id = stored_project(stored, dir)) return id;
    auto cwd = find_folder_cwd(path);
    if (!cwd || is_scratch_dir(*cwd)) {
        NV_TRY(db.execute("INSERT OR IGNORE INTO native_dirs (dir) VALUES (?1)", dir));
        return std::optional<int64_t>();
    }
    NV_TRY_ASSIGN(int64_t id, ensure_project(db, find_git_root(*cwd)));
    NV_TRY(db.execute("INSERT INTO native_dirs (dir, cwd, project_id) VALUES (?1, ?2, ?3)\n"
                      "         ON CONFLICT(dir) DO UPDATE SET cwd = excluded.cwd, project_id = excluded.project_id",
                      dir, *cwd, id));
    return std::optional<int64_t>(id);
}

// What the import reads of one folder from the file system alone.
struct FolderFiles {
    import_detail::MemoryFolder memory;
    std::vector<import_detail::TranscriptEntry> transcripts;
};

FolderFiles read_folder_files(const fs::path& folder) {
    return {import_detail::read_memory_folder(folder / "memory"), import_detail::list_transcripts(folder)};
}

// Reads folders' files on a few threads ahead of the store work. With nothing
// new to import, the run is mostly thousands of small system calls (a metadata
// read per transcript, every memory file read and hashed), each waiting on the
// kernel; spread over threads they overlap, and the store work of one folder goes
// on while the next ones are read. Only the reading moves: what is done with the
// files, and in which order, stays on the caller's thread.
class FolderReader {
public:
    explicit FolderReader(std::vector<fs::path> folders)
        : folders_(std::move(folders)), slots_(new Slot[folders_.size()]) {
        unsigned cores = std::thread::hardware_concurrency();
        size_t workers = std::min<size_t>({READ_THREADS, cores > 1 ? cores - 1 : 0, folders_.size()});
        try {
            for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to be had: the caller reads each folder itself.
        }
    }
    ~FolderReader() {
        stop_ = true;
        for (auto& w : workers_) w.join();
    }
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    // The files of folder i: read here unless a thread took it first.
    FolderFiles take(size_t i) {
        Slot& slot = slots_[i];
        int unclaimed = UNCLAIMED;
        if (slot.state.compare_exchange_strong(unclaimed, CLAIMED)) return read_folder_files(folders_[i]);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return slot.state.load() >= READ; });
        if (slot.state.load() == FAILED) return read_folder_files(folders_[i]);
        return std::move(slot.files);
    }

private:
    static constexpr size_t READ_THREADS = 3;
    enum : int { UNCLAIMED, CLAIMED, READ, FAILED };
    struct Slot {
        std::atomic<int> state{UNCLAIMED};
        FolderFiles files;
    };

    void work() {
        for (;;) {
            size_t i = next_.fetch_add(1);
            if (stop_ || i >= folders_.size()) return;
            Slot& slot = slots_[i];
            int unclaimed = UNCLAIMED;
            if (!slot.state.compare_exchange_strong(unclaimed, CLAIMED)) continue;
            int state = READ;
            try {
                slot.files = read_folder_files(folders_[i]);
            } catch (...) {
                state = FAILED;  // out of memory: the caller tries again on its own thread
            }
            {
                std::lock_guard lock(mutex_);
                slot.state = state;
            }
            done_.notify_all();
        }
    }

    std::vector<fs::path> folders_;
    std::unique_ptr<Slot[]> slots_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::thread> workers_;
};

Status prune_scratch_projects(Database& db) {
    std::vector<std::pair<int64_t, std::string>> empty;
    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT p.id, p.root FROM projects p\n"
                                               "         WHERE NOT EXISTS (SELECT 1 FROM memories m WHERE m.project_id = p.id)\n"
                                               "           AND NOT EXISTS (SELECT 1 FROM sessions s WHERE s.project_id = p.id)"));
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(int64_t id, st.get_int(0));
            NV_TRY_ASSIGN(std::string root, st.get_text(1));
            empty.emplace_back(id, std::move(root));
        }
    }
    // Other processes go on writing while the list is worked through: a session
    // starting in one of these folders, or its MCP server saving an idea there. The
    // delete asks again whether the project is empty, in the same statement, so
    // that an idea or a chat that came meanwhile is never cut off from its project
    // (the schema's foreign keys would set its project to NULL).
    for (const auto& [id, root] : empty) {
        if (!is_scratch_dir(root)) continue;
        NV_TRY(db.execute("DELETE FROM projects WHERE id = ?1\n"
                          "           AND NOT EXISTS (SELECT 1 FROM memories m WHERE m.project_id = ?1)\n"
                          "           AND NOT EXISTS (SELECT 1 FROM sessions s WHERE s.project_id = ?1)",
                          id));
        if (db.changes() == 0) continue;
        NV_TRY(log_event(db, "project_pruned", {.detail = root}));
    }
    return {};
}

}  // namespace

std::optional<std::string> find_folder_cwd(const fs::path& folder) {
    std::string name = folder.filename().native();
    if (!is_valid_utf8(name)) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator probe(folder, ec);
    if (ec) return std::nullopt;
    if (auto cwd = cwd_from_transcripts(folder, name)) return cwd;
    std::optional<fs::path> found;
    if (!name.empty() && name.front() == '-')
        found = resolve_encoded_dir("/", name);
    else if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == '-')
        found = resolve_encoded_dir(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])))) + ":\\",
                                    std::string_view(name).substr(2));
    if (!found) return std::nullopt;
    return path_text(*found);
}

nlohmann::ordered_json to_json(const ImportSummary& s) {
    nlohmann::ordered_json j;
    j["projects"] = s.projects;
    j["added"] = s.added;
    j["updated"] = s.updated;
    j["archived"] = s.archived;
    j["unchanged"] = s.unchanged;
    j["chats"] = s.chats;
    return j;
}

Result<ImportSummary> run_import(Database& db) {
    ImportSummary summary;
    fs::path projects = claude_projects_dir();
    import_detail::DirListing listing(projects);
    if (!listing.ok()) return summary;
    // A first import commits thousands of rows one by one; one lost in a power
    // cut is written again by the next import.
    RelaxedSync relaxed(db);
    NV_TRY_ASSIGN(NativeDirs stored, read_native_dirs(db));

    struct Folder {
        fs::path path;
        std::string dir;
        std::optional<size_t> read_ahead;  // its place in the reader, when its mapping is already known
    };
    std::vector<Folder> folders;
    std::vector<fs::path> known;
    for (import_detail::DirListing::Entry e; listing.next(e);) {
        // The listing tells a plain folder apart; a link or an unknown kind is looked at.
        if (e.type != DT_DIR) {
            struct stat sb{};
            if (e.type != DT_LNK && e.type != DT_UNKNOWN) continue;
            if (::fstatat(listing.fd(), e.name.c_str(), &sb, 0) != 0 || !S_ISDIR(sb.st_mode)) continue;
        }
        Folder f{projects / e.name, {}, std::nullopt};
        f.dir = path_text(f.path);
        // A folder that a stored mapping already gives to a project is imported
        // for sure, so its files can be read ahead; the others are looked into first.
        if (stored_project(stored, f.dir)) {
            f.read_ahead = known.size();
            known.push_back(f.path);
        }
        folders.push_back(std::move(f));
    }

    FolderReader reader(std::move(known));
    import_detail::RunState run;
    for (const Folder& f : folders) {
        NV_TRY_ASSIGN(auto project_id, map_folder(db, stored, f.path, f.dir));
        if (!project_id) continue;
        ++summary.projects;
        FolderFiles files = f.read_ahead ? reader.take(*f.read_ahead) : read_folder_files(f.path);
        NV_TRY(import_detail::import_memory_files(db, *project_id, files.memory, summary, run));
        NV_TRY_ASSIGN(uint64_t chats, import_detail::import_transcripts(db, *project_id, f.path, files.transcripts, run));
        summary.chats += chats;
    }
    NV_TRY(prune_scratch_projects(db));
    return summary;
}

}  // namespace noverra
