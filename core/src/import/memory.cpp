// Claude Code's memory files become imported ideas, kept in step with the files
// on every import: new files are added, changed ones update their idea, and the
// idea of a file that is gone is archived, never deleted.
#include <dirent.h>

#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include "import/internal.hpp"
#include "noverra/removed.hpp"
#include "noverra/import.hpp"
#include "noverra/platform.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace fs = std::filesystem;

namespace {

struct KnownFile {
    std::string id;
    std::optional<std::string> hash;
    std::string status;
};

// The upper bound of the texts that begin with `prefix`, which ends in "/":
// under byte order they all lie in [prefix, prefix with its "/" raised to "0").
std::string prefix_end(const std::string& prefix) {
    std::string end = prefix;
    end.back() = '0';
    return end;
}

Status archive(Database& db, const std::string& id, int64_t project_id, const char* detail) {
    NV_TRY(db.execute("UPDATE memories SET status='archived', updated_at=?1 WHERE id=?2", now_timestamp(), id));
    return log_event(db, "archived", {.memory_id = id, .project_id = project_id, .detail = std::string(detail)});
}

}  // namespace

Status import_memory_files(Database& db, int64_t project_id, const fs::path& memory_dir, ImportSummary& summary) {
    import_detail::RunState run;
    return import_detail::import_memory_files(db, project_id, import_detail::read_memory_folder(memory_dir), summary,
                                              run);
}

namespace import_detail {

namespace {

bool named_like_memory_file(const std::string& name) {
    return is_valid_utf8(name) && name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0 &&
           name != "MEMORY.md";
}

}  // namespace

MemoryFolder read_memory_folder(const fs::path& memory_dir) {
    MemoryFolder folder;
    folder.dir = memory_dir;
    DirListing listing(memory_dir);
    // A folder that cannot be opened has no canonical form either; most project
    // folders have no memory folder, so this saves resolving one that is not there.
    if (listing.ok()) folder.resolved = open_file_path(listing.fd());
    if (!folder.resolved && listing.error() != ENOENT) {
        std::error_code ec;
        fs::path p = fs::canonical(memory_dir, ec);
        if (!ec) folder.resolved = std::move(p);
    }
    for (DirListing::Entry e; listing.next(e);) {
        if (named_like_memory_file(e.name)) {
            MemoryFolder::File file{e.name, std::nullopt};
            if (auto text = read_utf8_text_file_at(listing.fd(), e.name)) file.hash = source_hash_text(*text);
            folder.files.push_back(std::move(file));
        }
        folder.types.emplace(std::move(e.name), e.type);
    }
    return folder;
}

Status import_memory_files(Database& db, int64_t project_id, const MemoryFolder& folder, ImportSummary& summary,
                           RunState& run) {
    std::string given = path_text(folder.dir) + "/";
    bool have_canonical = folder.resolved.has_value();
    std::string canonical = have_canonical ? path_text(*folder.resolved) + "/" : given;

    // Paths are resolved from the listing without asking the file system again:
    // a plain file's canonical path is the canonical folder and its name, and a
    // missing one keeps the path it has.
    auto canonical_of = [&](const std::string& path) {
        if (have_canonical && path.size() > canonical.size() && path.compare(0, canonical.size(), canonical) == 0) {
            std::string_view name = std::string_view(path).substr(canonical.size());
            if (name.find('/') == std::string_view::npos) {
                auto t = folder.types.find(name);
                if (t == folder.types.end() || t->second == DT_REG) return path;
            }
        }
        return canonical_path_text(path);
    };

    // The ideas already imported from this folder, by the file they name. Prefixes
    // are compared byte for byte: LIKE would ignore case and treat "_" and "%" as
    // wildcards, so one folder would claim (and archive) another folder's ideas.
    std::map<std::string, KnownFile> known;
    std::vector<std::pair<std::string, std::string>> duplicates;
    {
        if (!run.known_memories) {
            NV_TRY_ASSIGN(Statement st, db.prepare("SELECT source_path, id, source_hash, status FROM memories\n"
                                                   "WHERE (source_path >= ?1 AND source_path < ?2)\n"
                                                   "   OR (source_path >= ?3 AND source_path < ?4)\n"
                                                   "ORDER BY (status = 'archived'), seq"));
            run.known_memories = std::move(st);
        }
        Statement& st = *run.known_memories;
        st.reset();
        // Most folders are their own canonical form: the second range is then left empty.
        std::string second = canonical == given ? given : canonical;
        std::string second_end = canonical == given ? given : prefix_end(canonical);
        NV_TRY(st.bind_all(given, prefix_end(given), second, second_end));
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(std::string path, st.get_text(0));
            KnownFile k;
            NV_TRY_ASSIGN(k.id, st.get_text(1));
            NV_TRY_ASSIGN(k.hash, st.get_opt_text(2));
            NV_TRY_ASSIGN(k.status, st.get_text(3));
            std::string key = canonical_of(path);
            if (known.count(key))
                duplicates.emplace_back(std::move(k.id), std::move(k.status));
            else
                known.emplace(std::move(key), std::move(k));
        }
    }

    for (const auto& [id, status] : duplicates) {
        if (status == "archived") continue;
        NV_TRY(archive(db, id, project_id, "duplicate import"));
        ++summary.archived;
    }

    // A second entry for a file already handled in this run (a link beside its
    // target) would otherwise be inserted again and fail on the unique path.
    std::set<std::string> handled;
    // A file that is there but cannot be read as text (caught half written, cut
    // inside a character, not ours to read) keeps its idea as it is; only a
    // file that is gone archives it. Archived, an idea would stay so when the
    // file comes back with the very bytes it had.
    auto keep_unread = [&](const std::string& name) {
        std::error_code ec;
        if (fs::exists(folder.dir / name, ec)) known.erase(canonical_of(canonical + name));
    };
    for (const auto& file : folder.files) {
        const std::string& name = file.name;
        if (!file.hash) {
            keep_unread(name);
            continue;
        }
        std::string path = canonical_of(canonical + name);
        std::string hash = *file.hash;
        auto found = known.find(path);
        // The text is needed only when the idea is written; the file is read
        // again for it, and what that read finds is what gets compared and stored.
        std::optional<std::string> text;
        if (found == known.end() || !found->second.hash || *found->second.hash != hash) {
            text = read_utf8_text_file(folder.dir / name);
            if (!text) {
                keep_unread(name);
                continue;
            }
            hash = source_hash_text(*text);
        }
        if (!handled.insert(path).second) continue;

        if (found != known.end()) {
            KnownFile k = std::move(found->second);
            known.erase(found);
            if (k.hash && *k.hash == hash) {
                ++summary.unchanged;
                continue;
            }
            ParsedMemoryFile parsed = parse_memory_file(*text, name);
            NV_TRY_ASSIGN(auto current, get_memory(db, k.id));
            if (current) NV_TRY(add_memory_version(db, *current, "import"));
            NV_TRY(db.execute("UPDATE memories SET name=?1, description=?2, body=?3, type=?4, source_hash=?5,\n"
                              "updated_at=?6,\n"
                              "status = CASE WHEN status = 'archived' AND hidden_status IS NULL THEN 'reviewed' ELSE status END\n"
                              "WHERE id=?7",
                              parsed.name, parsed.description, parsed.body, parsed.type, hash, now_timestamp(), k.id));
            NV_TRY(log_event(db, "imported_update", {.memory_id = k.id, .project_id = project_id}));
            ++summary.updated;
            continue;
        }

        // A file that another folder's idea already names (a memory file linked
        // into two Claude Code folders) stays with that idea; inserting it again
        // would fail on the unique path at every import.
        NV_TRY_ASSIGN(auto owner, db.query_int("SELECT 1 FROM memories WHERE source_path = ?1", path));
        if (owner) continue;

        ParsedMemoryFile parsed = parse_memory_file(*text, name);
        NV_TRY_ASSIGN(std::string id, new_memory_id(db));
        std::string created = parsed.modified ? *parsed.modified : now_timestamp();
        NV_TRY_ASSIGN(bool hidden, is_project_hidden(db, project_id));
        if (!hidden && parsed.origin_session) {
            NV_TRY_ASSIGN(hidden, is_chat_removed(db, *parsed.origin_session));
        }
        std::string status = hidden ? "archived" : "reviewed";
        std::optional<std::string> hidden_status;
        if (hidden) hidden_status = "reviewed";
        NV_TRY(db.execute(
            "INSERT INTO memories (id, name, description, body, type, scope, project_id, status, hidden_status,\n"
            "author, origin_session, source_path, source_hash, created_at, updated_at)\n"
            "VALUES (?1,?2,?3,?4,?5,'project',?6,?11,?12,'import',?7,?8,?9,?10,?10)\n"
            "ON CONFLICT(source_path) DO NOTHING",
            id, parsed.name, parsed.description, parsed.body, parsed.type, project_id, parsed.origin_session, path, hash,
            created, status, hidden_status));
        // Another process's import (a session start in a second chat) stored the
        // file between the look-up above and this insert: it is that import's.
        if (db.changes() == 0) continue;
        NV_TRY(log_event(db, "imported", {.memory_id = id, .project_id = project_id}));
        ++summary.added;
    }

    for (const auto& [path, k] : known) {
        if (k.status == "archived") continue;
        NV_TRY(archive(db, k.id, project_id, "source file deleted"));
        ++summary.archived;
    }
    return {};
}

}  // namespace import_detail

}  // namespace noverra
