// A past chat read back as plain conversation, one page at a time.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "noverra/chats.hpp"
#include "noverra/import.hpp"
#include "noverra/mnem.hpp"
#include "noverra/text.hpp"

namespace noverra {

using json = nlohmann::json;

namespace {

// Lengths are in characters, not bytes. Head and tail add up to 3999, so shortening always drops
// something: a text of 5000 characters keeps its first 2666 and last 1333 and loses 1001, while
// one of exactly 4000 is left whole.
constexpr size_t LONG_TEXT_CHARS = 4000;
constexpr size_t LONG_TEXT_HEAD = 2666;
constexpr size_t LONG_TEXT_TAIL = 1333;

// Cuts out every <system-reminder> block; one left open runs to the end.
std::string remove_reminders(std::string_view text) {
    constexpr std::string_view open = "<system-reminder>";
    constexpr std::string_view close = "</system-reminder>";
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t start = text.find(open, pos);
        if (start == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, start - pos));
        size_t end = text.find(close, start + open.size());
        if (end == std::string_view::npos) return out;
        pos = end + close.size();
    }
}

// The last n characters of valid UTF-8 text.
std::string last_chars(std::string_view text, size_t n) {
    size_t total = count_chars(text);
    if (total <= n) return std::string(text);
    size_t i = 0;
    for (size_t skip = total - n; skip > 0; --skip) next_code_point(text, i);
    return std::string(text.substr(i));
}

// The text of a message's content, or none when the line has no conversation in it.
std::optional<std::string> content_text(const json& message) {
    if (!message.is_object()) return std::nullopt;
    auto content = message.find("content");
    if (content == message.end()) return std::nullopt;
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return std::nullopt;
    std::string text;
    bool first = true;
    for (const auto& block : *content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        auto t = block.find("text");
        if (type == block.end() || *type != "text" || t == block.end() || !t->is_string()) continue;
        if (!first) text += '\n';
        text += t->get_ref<const std::string&>();
        first = false;
    }
    return text;
}

bool is_true(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// One turn of the conversation ("USER: ..." or "CLAUDE: ..."), or none.
std::optional<std::string> turn_of_line(std::string_view line) {
    // A cheap text search that spares most other lines a full parse. It relies on the transcript
    // having no space after the colon. The words may also occur deeper in the line, so the type is
    // tested again after parsing.
    if (line.find(R"("type":"user")") == std::string_view::npos &&
        line.find(R"("type":"assistant")") == std::string_view::npos)
        return std::nullopt;
    // The false turns exceptions off: a broken line gives a discarded value, which is not an
    // object and is skipped.
    json value = json::parse(line, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    if (is_true(value, "isSidechain") || is_true(value, "isMeta")) return std::nullopt;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return std::nullopt;
    const char* label = nullptr;
    if (*type == "user") label = "USER";
    else if (*type == "assistant") label = "CLAUDE";
    else return std::nullopt;
    auto message = value.find("message");
    if (message == value.end()) return std::nullopt;
    auto raw = content_text(*message);
    if (!raw) return std::nullopt;

    // Reminders go first, so that a message made only of them ends up empty, and one that starts
    // with them still shows its real beginning to the prefix tests below.
    std::string text = trim_unicode(remove_reminders(*raw));
    if (text.empty() || text.rfind("<local-command", 0) == 0 || text.rfind("<command-", 0) == 0) return std::nullopt;
    if (count_chars(text) > LONG_TEXT_CHARS)
        text = take_chars(text, LONG_TEXT_HEAD) + "\n[\xE2\x80\xA6]\n" + last_chars(text, LONG_TEXT_TAIL);
    return std::string(label) + ": " + text;
}

// Called after LineReader has failed to open the file. Opening it again gives the system's reason
// through errno; if that now works, only the general message is left.
std::string open_error(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return "could not read " + path;
}

}  // namespace

Result<std::string> chat_transcript_path(Database& db, std::string_view chat_id) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT transcript_path FROM sessions WHERE id = ?1"));
    NV_TRY(st.bind(1, chat_id));
    NV_TRY_ASSIGN(bool row, st.step());
    std::optional<std::string> path;
    if (row) {
        NV_TRY_ASSIGN(path, st.get_opt_text(0));
    }
    // With an error code the check does not throw. An unknown chat, a null path and a file that is
    // gone all give the same message.
    std::error_code ec;
    if (!path || !std::filesystem::is_regular_file(std::filesystem::path(*path), ec))
        return Error("the transcript of chat " + std::string(chat_id) + " is not on this Mac any more");
    return *path;
}

Result<ChatPage> read_chat_page(const std::string& path, uint64_t page) {
    // Whole lines, however long: a long line can still be a message.
    auto reader = LineReader::open(path, std::numeric_limits<size_t>::max());
    if (!reader) return Error(open_error(path));

    // Starts with one page, so a chat without turns gives one empty page and the index below is
    // always valid.
    std::vector<std::string> pages(1);
    while (reader->next() == LineReader::Next::line) {
        std::string_view line = reader->line();
        // Reading stops at the first invalid line, but the turns before it are still returned.
        if (!is_valid_utf8(line)) break;
        auto turn = turn_of_line(line);
        if (!turn) continue;
        // Turns are never split. With a limit of 100 bytes, a turn of 60 fills 62 with its blank
        // line, and one of 50 would make 112, so it opens a new page. The empty test lets a turn
        // above the limit have a page to itself.
        if (!pages.back().empty() && pages.back().size() + turn->size() > CHAT_PAGE_BYTES) pages.emplace_back();
        pages.back() += *turn;
        pages.back() += "\n\n";
    }
    // Clamps the request to the pages there are: of 3 pages, 0 gives the first and 9 the last. The
    // whole file is read even for page 1, because the total is returned too.
    uint64_t index = std::min<uint64_t>(std::max<uint64_t>(page, 1), pages.size()) - 1;
    return ChatPage{std::move(pages[index]), pages.size()};
}

}  // namespace noverra
