/*
 * Lists the chats that have a transcript on disk but no unarchived idea, latest activity first.
 * pending_chats reads all candidate rows, then checks each transcript file, gives the chat a
 * display title and folds repeats of the same title within a project. The limit is applied last,
 * so the total still covers all the entries found. The text helpers cut by character, never inside
 * a valid UTF-8 sequence.
 */
#include "noverra/chats.hpp"

#include <sys/stat.h>

#include <map>
#include <utility>

#include "noverra/db.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace {

// Byte length of the first n characters of s (all of s when it is shorter).
size_t prefix_bytes(std::string_view s, size_t n) {
    // next_code_point advances i, so after n steps it is the byte offset wanted. A malformed byte
    // counts as one character.
    size_t i = 0;
    for (size_t k = 0; k < n && i < s.size(); ++k) next_code_point(s, i);
    return i;
}

// Size of the file at `path` (symbolic links followed), or none when it cannot be examined.
std::optional<uint64_t> file_size(const std::string& path) {
    // c_str() would end at the embedded zero byte, and stat would then examine a different,
    // shorter path.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    struct stat sb{};
    if (::stat(path.c_str(), &sb) != 0) return std::nullopt;
    return static_cast<uint64_t>(sb.st_size);
}

// One row of the query. Title and first prompt stay separate because folding depends on whether
// the chat has a stored title.
struct Candidate {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> first_prompt;
    std::string project;
    bool is_private = false;
    std::string last_active_at;
    std::string transcript_path;
    bool asked = false;
};

}  // namespace

std::string take_chars(std::string_view text, size_t n) { return std::string(text.substr(0, prefix_bytes(text, n))); }

// Takes the first line that is not blank after trimming; text with no such line gives an empty
// string.
std::string clip_first_line(std::string_view text, size_t max_chars) {
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string line = trim_unicode(piece);
        if (!line.empty()) {
            // Zero is raised to one so that max_chars - 1 below cannot wrap around to a huge
            // count.
            if (max_chars == 0) max_chars = 1;
            size_t cut = prefix_bytes(line, max_chars);
            if (cut == line.size()) return line;
            // The ellipsis counts towards the limit: at 80, a line of 100 characters keeps 79 and
            // gains the ellipsis, while one of exactly 80 was returned whole above.
            return take_chars(line, max_chars - 1) + "\xE2\x80\xA6";
        }
        if (end == std::string_view::npos) return {};
        start = end + 1;
    }
}

std::string chat_title(const std::optional<std::string>& title, const std::optional<std::string>& first_prompt,
                       std::string_view id) {
    // A stored title wins even when blank: the first prompt is only for chats without one.
    const std::optional<std::string>& source = title ? title : first_prompt;
    if (source) {
        std::string shown = clip_first_line(*source, 80);
        if (!shown.empty()) return shown;
    }
    // Also the way out for a source with only blank lines, so a title is never empty.
    return "Chat " + take_chars(id, 8);
}

Result<PendingChats> pending_chats(Database& db, const std::optional<std::string>& project_name, uint64_t limit,
                                   PendingMode mode) {
    std::optional<std::string> since;
    if (mode == PendingMode::Pending) {
        // An unreadable setting only loses the start date limit.
        auto setting = get_setting(db, "ideas_since");
        if (setting.ok() && *setting && !(*setting)->empty()) since = **setting;
    }
    // Outside All mode a chat drops out once it has two tries: 0 and 1 pass the "less than" test,
    // 2 does not.
    int64_t max_tries = mode == PendingMode::All ? std::numeric_limits<int64_t>::max() : 2;
    int64_t asked_only = mode == PendingMode::Asked ? 1 : 0;

    // Archived ideas do not count, so a chat whose ideas have all been archived is listed again.
    NV_TRY_ASSIGN(Statement st,
                  db.prepare("SELECT s.id, s.title, s.first_prompt, p.name, p.private,"
                             " COALESCE(s.last_active_at, s.started_at), s.transcript_path,\n"
                             "  s.ideas_asked_at IS NOT NULL\n"
                             "FROM sessions s JOIN projects p ON p.id = s.project_id\n"
                             "WHERE s.transcript_path IS NOT NULL AND s.hidden_at IS NULL AND p.hidden_at IS NULL\n"
                             "  AND NOT EXISTS (SELECT 1 FROM memories m WHERE m.origin_session = s.id"
                             " AND m.status != 'archived')\n"
                             "  AND s.catch_up_tries < ?2\n"
                             "  AND (?1 IS NULL OR lower(p.name) = lower(?1))\n"
                             "  AND (?3 IS NULL OR s.started_at >= ?3)\n"
                             "  AND (?4 = 0 OR s.ideas_asked_at IS NOT NULL)\n"
                             "ORDER BY COALESCE(s.last_active_at, s.started_at) DESC"));
    // The values go in the order ?1 to ?4. An absent project name or start date becomes NULL,
    // which switches its condition off.
    NV_TRY(st.bind_all(project_name, max_tries, since, asked_only));

    // Every row is read before any file is examined.
    std::vector<Candidate> rows;
    for (;;) {
        NV_TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        Candidate c;
        NV_TRY_ASSIGN(c.id, st.get_text(0));
        NV_TRY_ASSIGN(c.title, st.get_opt_text(1));
        NV_TRY_ASSIGN(c.first_prompt, st.get_opt_text(2));
        NV_TRY_ASSIGN(c.project, st.get_text(3));
        NV_TRY_ASSIGN(c.is_private, st.get_bool(4));
        NV_TRY_ASSIGN(c.last_active_at, st.get_text(5));
        NV_TRY_ASSIGN(c.transcript_path, st.get_text(6));
        NV_TRY_ASSIGN(c.asked, st.get_bool(7));
        rows.push_back(std::move(c));
    }

    PendingChats out;
    // Maps project and shown title to an index in out.chats. An index stays good while the vector
    // grows; a pointer to an element would not.
    std::map<std::pair<std::string, std::string>, size_t> position;
    for (auto& c : rows) {
        // A chat whose transcript is gone is neither listed, counted nor folded.
        auto size = file_size(c.transcript_path);
        if (!size) continue;
        std::string title = chat_title(c.title, c.first_prompt, c.id);
        auto key = std::make_pair(c.project, title);
        // Only a chat with a stored title that nobody asked for is folded. Rows come latest first,
        // so the entry kept is the most recent: three chats titled "Fix build" in one project give
        // one entry with repeats 2.
        if (c.title && !c.asked) {
            auto it = position.find(key);
            if (it != position.end()) {
                ++out.chats[it->second].repeats;
                continue;
            }
        }
        // Must run before push_back, while the size is still the new entry's index. Untitled and
        // asked chats are recorded too, so an older titled chat can fold into them, and a later
        // entry with the same key takes over the counting.
        position[key] = out.chats.size();
        // The shift gives whole KiB rounded down: 1500 bytes show as 1 and 900 as 0. Moving the
        // title is fine here because the key holds its own copy.
        out.chats.push_back(PendingChat{std::move(c.id), std::move(title), std::move(c.project), c.is_private,
                                        std::move(c.last_active_at), 0, *size >> 10, c.asked});
    }
    // Taken before the cut, so callers can tell how many entries the limit hid. Folded chats are
    // not in it.
    out.total = out.chats.size();
    if (limit < out.chats.size()) out.chats.resize(static_cast<size_t>(limit));
    return out;
}

}  // namespace noverra
