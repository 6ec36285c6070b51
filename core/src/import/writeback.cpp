// An edited imported idea goes back into its Claude Code memory file, so that
// Claude Code's own memory shows the edit too.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "import/internal.hpp"
#include "noverra/import.hpp"
#include "noverra/platform.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace fs = std::filesystem;

namespace {


// Rewrites the source file of an imported memory after the memory was edited. write_back_memory is
// the way in: it reads the file and hands the text to write_back_steps, which keeps a file changed
// in the meantime as a version, builds the new text through new_front_matter, replaces the file
// and stores the hash of what it wrote. That hash is what the next run compares with, so it must
// match the written text exactly. The outcome goes to the event log, not to the caller.
std::string now_with_millis() {
    int64_t ms = now_unix_ms();
    std::string text = format_timestamp(ms / 1000);  // "...T12:34:56Z"
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(ms % 1000));
    text.insert(text.size() - 1, millis);
    return text;
}

// The leading white space of a line, as trimming would remove it.
std::string_view indent_of(std::string_view line) {
    // i moves only past a code point that was accepted as white space, so a multi-byte space is
    // taken whole and the cut never falls inside a character.
    size_t i = 0;
    while (i < line.size()) {
        size_t next = i;
        if (!is_unicode_space(next_code_point(line, next))) break;
        i = next;
    }
    return line.substr(0, i);
}

// Walks the old front matter and swaps the values it owns in place, so unknown keys, their order
// and their indentation survive. A file without front matter starts from no lines and gets name,
// description and type added below.
std::vector<std::string> new_front_matter(std::string_view file_text, const Memory& m) {
    std::vector<std::string_view> old;
    if (auto split = import_detail::split_front_matter(file_text)) old = std::move(split->lines);
    size_t first = 0;
    while (first < old.size() && trim_unicode(old[first]).empty()) ++first;

    const std::string now = now_with_millis();
    bool seen_name = false, seen_description = false, seen_type = false;
    std::vector<std::string> lines;
    for (size_t i = first; i < old.size(); ++i) {
        std::string_view line = old[i];
        std::string trimmed = trim_unicode(line);
        size_t colon = trimmed.find(':');
        // A line without a colon gets an empty key and so falls through to the plain copy at the
        // end of the chain.
        std::string key = colon == std::string::npos ? std::string() : trim_unicode(std::string_view(trimmed).substr(0, colon));
        std::string indent(indent_of(line));
        if (key == "name" && !seen_name) {
            seen_name = true;
            lines.push_back(indent + "name: " + front_matter_value(m.name, false));
        } else if (key == "description" && !seen_description) {
            seen_description = true;
            lines.push_back(indent + "description: " + front_matter_value(m.description, true));
        } else if (key == "type" && !seen_type) {
            seen_type = true;
            // The old indent is put back, so "  type: x" nested under a parent key stays nested
            // there.
            lines.push_back(indent + "type: " + m.type);
        } else if (key == "modified") {
            lines.push_back(indent + "modified: " + now);
        } else {
            lines.emplace_back(line);
        }
    }
    // Description goes in before name because both are inserted at the top: when both are missing,
    // name ends up first.
    if (!seen_description) lines.insert(lines.begin(), "description: " + front_matter_value(m.description, true));
    if (!seen_name) lines.insert(lines.begin(), "name: " + front_matter_value(m.name, false));
    if (!seen_type) {
        // Only an unindented "metadata:" with nothing but white space after it counts as the
        // parent key. The type then goes right below it, indented by two spaces; without such a
        // line it is appended at top level.
        auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("metadata:", 0) == 0 && trim_unicode(l) == "metadata:";
        });
        if (at != lines.end())
            lines.insert(at + 1, "  type: " + m.type);
        else
            lines.push_back("type: " + m.type);
    }
    return lines;
}

Status write_file_replacing(const fs::path& target, const std::string& text) {
    fs::path tmp = target;
    // The temporary file sits in the target's own folder: "idea.md" gives "idea.md.noverra-tmp".
    tmp.replace_extension("md.noverra-tmp");
    return replace_file(target, text, tmp);
}

Result<bool> write_back_steps(Database& db, const Memory& m, const std::string& file_text) {
    NV_TRY_ASSIGN(auto stored, db.query_text("SELECT source_hash FROM memories WHERE id = ?1 AND source_hash IS NOT NULL", m.id));
    // A memory without a stored hash counts as changed, so the file's text is kept rather than
    // overwritten unseen.
    bool changed = !stored || *stored != source_hash_text(file_text);
    if (changed) {
        std::string file_name = fs::path(*m.source_path).filename().native();
        if (!is_valid_utf8(file_name)) file_name.clear();
        ParsedMemoryFile parsed = parse_memory_file(file_text, file_name);
        Memory found = m;
        found.name = parsed.name;
        found.description = parsed.description;
        found.body = parsed.body;
        // The version is added before the file is replaced. If it fails, the function returns here
        // and the file still holds its text.
        NV_TRY(add_memory_version(db, found, "claude-code"));
    }
    std::string text = "---\n";
    for (const auto& line : new_front_matter(file_text, m)) text += line + "\n";
    text += "---\n\n" + trim_unicode(m.body) + "\n";
    NV_TRY(write_file_replacing(*m.source_path, text));
    // Runs only after the file was written. If the update fails, the old hash stays and the next
    // write-back treats the file as changed.
    NV_TRY(db.execute("UPDATE memories SET source_hash = ?1 WHERE id = ?2", source_hash_text(text), m.id));
    return changed;
}

}  // namespace

void write_back_memory(Database& db, const Memory& m) {
    // Memories without a source file or with another author are left alone, and no event is logged
    // for them.
    if (!m.source_path || m.author != "import") return;
    auto file_text = read_utf8_text_file(*m.source_path);
    if (!file_text) return;
    auto changed = write_back_steps(db, m, *file_text);
    if (!changed) {
        (void)log_event(db, "write_back_failed",
                        {.memory_id = m.id, .project_id = m.project_id, .detail = changed.error().full_form()});
        return;
    }
    EventFields fields{.memory_id = m.id, .project_id = m.project_id};
    if (*changed) fields.detail = "over a change in the file";
    if (Status st = log_event(db, "written_back", fields); !st)
        (void)log_event(db, "write_back_failed", {.memory_id = m.id, .project_id = m.project_id, .detail = st.error().full_form()});
}

}  // namespace noverra
