/*
 * Builds the briefing text for a project: queries gather the idea sections first, then the header,
 * notices, sections and the list of other projects are appended to one string in reading order.
 * The byte budget limits only the idea lines; the header, notices and project list come on top of
 * it. Section order matters, because an idea is listed once, under the first heading that has room
 * for it. A failed query returns its error instead of a partial briefing.
 */
#include <unordered_set>

#include "noverra/briefing.hpp"
#include "noverra/chats.hpp"
#include "noverra/removed.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace {

struct BriefingSection {
    std::string title;
    std::vector<BriefingIdea> ideas;
};

// Tied to briefing_ideas, which fetches 141 characters of the body so that one extra shows there
// is more. Raising this alone would cut bodies with no ellipsis.
constexpr size_t BODY_SUMMARY_CHARS = 140;
constexpr size_t OTHER_PROJECTS_MAX_BYTES = 800;

const char* const ELLIPSIS = "\xE2\x80\xA6";  // U+2026

// The idea's description, else the start of its body on one line.
std::string summary_of(const BriefingIdea& m) {
    if (!m.description.empty()) return m.description;
    std::string s = take_chars(m.body_start, BODY_SUMMARY_CHARS);
    if (count_chars(m.body_start) > BODY_SUMMARY_CHARS) s += ELLIPSIS;
    // A line break inside the body would split the idea's entry over several lines of the list.
    for (char& c : s)
        if (c == '\n') c = ' ';
    return s;
}

// An idea can match two conditions, such as one shared from a connected project. It then goes
// under the earlier heading unless it did not fit there, so reordering these calls moves ideas
// between sections.
Result<std::vector<BriefingSection>> collect_sections(Database& db, const Project& project) {
    std::vector<BriefingSection> sections;
    auto add = [&](std::string title, std::string_view condition, const BriefingValue& value = {}) -> Status {
        NV_TRY_ASSIGN(auto ideas, briefing_ideas(db, condition, project.id, value));
        sections.push_back(BriefingSection{std::move(title), std::move(ideas)});
        return {};
    };
    NV_TRY(add("Global: applies to every project", "m.scope = 'global'"));
    // The topic travels as a bound value: a topic is user text and never becomes SQL.
    for (const auto& topic : project.topics)
        NV_TRY(add("Topic: " + topic, "m.scope = 'topic' AND m.topic = ?2", topic));
    // Imported ideas are left out by this condition alone; the other sections do not look at the
    // author.
    NV_TRY(add("This project: " + project.name,
               "m.scope = 'project' AND m.project_id = ?1 AND m.author != 'import'"));
    // The query around each condition also drops ideas of private projects other than the current
    // one, so neither a share nor a connection brings those in.
    NV_TRY(add("Shared with this project (ideas the user shared from other projects)",
               "m.id IN (SELECT memory_id FROM memory_shares WHERE project_id IS ?1) AND m.scope != 'global'"));
    NV_TRY_ASSIGN(auto connected, connected_projects(db, project.id));
    for (const auto& [id, name] : connected)
        NV_TRY(add("Connected project " + name + " (the user joined it to this one)",
                   "m.project_id = ?2 AND m.scope != 'global'", id));
    return sections;
}

// Appends the idea sections within `budget` bytes; fills included and omitted.
void write_sections(const std::vector<BriefingSection>& sections, uint64_t budget, Briefing& b) {
    std::unordered_set<std::string> listed;
    uint64_t used = 0;
    for (const auto& section : sections) {
        // Without this check, a section whose ideas were all listed earlier would leave a bare
        // heading.
        bool any_new = false;
        for (const auto& m : section.ideas)
            if (!listed.count(m.id)) {
                any_new = true;
                break;
            }
        if (!any_new) continue;

        std::string text = "\n## " + section.title + "\n";
        uint64_t omitted = 0;
        for (const auto& m : section.ideas) {
            if (listed.count(m.id)) continue;
            std::string line = "- " + m.name + " [" + m.type + "] (" + m.id + "): " + summary_of(m) + "\n";
            // The heading counts too, and a line that is too long does not end the section. With a
            // budget of 100, 60 used and a heading of 15, a line of 30 makes 105 and is dropped,
            // while a later one of 20 makes 95 and fits.
            if (used + text.size() + line.size() > budget) {
                // Dropped here; a later section may still list it.
                ++omitted;
                continue;
            }
            text += line;
            listed.insert(m.id);
            b.included.push_back(m.id);
        }
        if (omitted != 0) {
            // This line is added without a budget test, so the total may end above the budget;
            // from then on the test above turns down every further idea line.
            text += "- " + std::string(ELLIPSIS) + "and " + std::to_string(omitted) + " more (mnem_search to find them)\n";
            // Counts drops rather than distinct ideas: one dropped here and listed later is still
            // included.
            b.omitted += omitted;
        }
        b.text += text;
        used += text.size();
    }
}

// The largest character boundary at or below `pos` in valid UTF-8 text.
size_t floor_char_boundary(const std::string& s, size_t pos) {
    // Steps back over continuation bytes. If a three-byte character starts at 799, position 800
    // lies inside it and the result is 799.
    if (pos >= s.size()) return s.size();
    while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}

}  // namespace

Result<Briefing> build_briefing(Database& db, const Project& project, uint64_t budget, bool post_compaction) {
    NV_TRY_ASSIGN(auto sections, collect_sections(db, project));

    Briefing b;
    // write_sections appends to this same string through b, so the order of the calls below is the
    // order of the output.
    std::string& t = b.text;
    t += "<noverra>\n";
    t += "Noverra briefing. Current project: " + project.name + " (" + project.root + ")";
    if (!project.topics.empty()) t += ". Topics: " + join(project.topics, ", ");
    if (project.is_private) t += ". This project is PRIVATE: save only with scope \"project\"";
    t += ".\nEach line is a summary; mnem_get <id> gives the full memory.\n";

    NV_TRY_ASSIGN(bool removed, is_project_hidden(db, project.id));
    if (removed)
        t += "The user removed this project from Noverra: don't save ideas here (mnem_save is refused) until they "
             "bring it back from the app (Settings, \"Removed from Noverra\").\n";

    auto auto_ideas = get_setting(db, "auto_ideas");
    // Only a stored "off" turns automatic saving off; a setting that is missing or cannot be read
    // leaves it on.
    bool auto_on = !(auto_ideas && *auto_ideas && **auto_ideas == "off");
    if (!auto_on)
        t += "Ideas are saved only on request: call mnem_save only when the user asks you to save or remember "
             "something (then with asked: true) or to generate this chat's ideas (e.g. \"Genera ideas de este "
             "chat\").\n";
    else if (post_compaction)
        t += "\nThe conversation was just compacted. If the summary lists lessons pending for Noverra, save the one "
             "or two that matter most with mnem_save (mnem_search first to avoid duplicates).\n";

    write_sections(sections, budget, b);

    NV_TRY_ASSIGN(auto others, briefing_other_projects(db, project.id));
    if (!others.empty()) {
        t += "\n## Other projects you can search (mnem_search)\n";
        std::string list = join(format_name_counts(others), ", ");
        if (list.size() > OTHER_PROJECTS_MAX_BYTES) {
            size_t boundary = floor_char_boundary(list, OTHER_PROJECTS_MAX_BYTES);
            // Cutting at the last separator keeps whole entries. When the first 800 bytes hold no
            // separator, the cut falls on the character boundary instead.
            size_t comma = std::string_view(list).substr(0, boundary).rfind(", ");
            truncate_string(list, comma != std::string::npos ? comma : boundary);
            list += ", ";
            list += ELLIPSIS;
        }
        t += list + "\n";
    } else if (b.included.empty()) {
        // Reached only when no other project has ideas to offer and no idea was listed above.
        t += auto_on ? "\nThe mnem is empty so far. Save only the few things worth remembering with mnem_save; when "
                       "the user asks you to remember something, save it with asked: true.\n"
                     : "\nThe mnem is empty so far.\n";
    }
    t += "</noverra>";
    return b;
}

}  // namespace noverra
