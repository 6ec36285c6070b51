// Sync items: the kinds, the canonical JSON of a record's data and its hash,
// and the snapshot that turns the whole store into items in one pass.
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "noverra/platform.hpp"
#include "noverra/sync.hpp"
#include "noverra/text.hpp"
#include "sync/internal.hpp"

namespace noverra {

using json = nlohmann::json;

// The position in SYNC_KINDS is the sort rank of a kind, so reordering that table changes the
// order of kind_order_less too. The loop bound of 5 has to match the table's length. An unknown
// kind gives -1.
int kind_position(std::string_view kind) {
    for (int i = 0; i < 5; ++i)
        if (SYNC_KINDS[i] == kind) return i;
    return -1;
}

// Unknown kinds rank at -1 and so come before the known ones; two unknown kinds compare as
// equivalent, which keeps this a valid ordering for a sort.
bool kind_order_less(std::string_view a, std::string_view b) { return kind_position(a) < kind_position(b); }

namespace {

// An empty home counts as no home. Otherwise the empty text would be a prefix of every root, and
// "/x" would turn into "~/x" in home_relative_key.
std::optional<std::string> home_text() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    std::string text = home->string();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

// Gives a project root a form that does not depend on where the home directory lies, so the same
// project can have the same natural key on two computers. With home "/home/u", "/home/u/p" becomes
// "~/p" and the home itself becomes "~"; a root elsewhere stays as it is.
std::string home_relative_key(std::string_view root) {
    const auto home = home_text();
    if (!home) return std::string(root);
    if (root == *home) return "~";
    // The size test comes first because the character after the prefix is read next. That
    // character must be a separator: with home "/home/u", the root "/home/user2" matches the
    // prefix but has "s" there, and falls through unchanged.
    if (root.size() > home->size() && root.substr(0, home->size()) == *home) {
        const char sep = root[home->size()];
        std::string rest(root.substr(home->size() + 1));
        if (sep == '/') return "~/" + rest;
        // A backslash after the home marks a Windows path, so the rest gets forward slashes:
        // "\a\b" behind the home becomes "~/a/b". The branch for "/" leaves backslashes alone,
        // since they may be part of a file name there.
        if (sep == '\\') {
            for (char& c : rest)
                if (c == '\\') c = '/';
            return "~/" + rest;
        }
    }
    return std::string(root);
}

// The reverse of home_relative_key by plain text replacement: "~/p" becomes the home followed by
// "/p". Forward slashes are not turned back into backslashes, and without a known home the key is
// returned with its tilde.
std::string expand_home(std::string_view key) {
    if (key.empty() || key[0] != '~') return std::string(key);
    const auto home = home_text();
    if (!home) return std::string(key);
    return *home + std::string(key.substr(1));
}

// Equal data must give equal bytes here, because the content hash is taken over this text.
// DataWriter produces the same form by hand, so a change of the dump options has to be matched
// there.
std::string canonical_json(const json& value) {
    // nlohmann's json keeps object keys in a std::map (byte order) and escapes
    // exactly the quotation mark, the backslash and the control characters, with
    // lower-case \u digits; invalid UTF-8 becomes U+FFFD as in the sealed envelope.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Goes through the same text hash as the snapshot, so a JSON value and a DataWriter text of the
// same data compare equal by hash.
std::string content_hash(const json& data) { return sync_detail::content_hash_of(canonical_json(data)); }

namespace sync_detail {

std::string content_hash_of(std::string_view canonical_text) {
    return std::string(half_hex(sha256(canonical_text)).view());
}

// Each byte gives two digits, high half first: 0xaf becomes "af". The loop runs 16 times for the
// 32 digits, so the rest of the digest is left out.
HalfHex half_hex(const Digest& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    HalfHex hex;
    for (size_t i = 0; i < sizeof hex.digits / 2; ++i) {
        hex.digits[2 * i] = DIGITS[digest[i] >> 4];
        hex.digits[2 * i + 1] = DIGITS[digest[i] & 0xf];
    }
    return hex;
}

namespace {

// Bytes of `word` that are below 0x20, a quotation mark or a backslash get
// their high bit set; bytes of 0x80 and above keep theirs.
uint64_t special_bytes(uint64_t word) {
    constexpr uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
    // For a zero byte, 0x00 - 0x01 wraps to 0xff and the high bit survives the masks; for 0x41 the
    // result 0x40 has no high bit. XOR with a repeated character turns the bytes equal to it into
    // zeros, so the same test finds them.
    auto zero_bytes = [](uint64_t x) { return (x - ONES) & ~x & HIGH; };
    // A line feed gives 0x0a - 0x20 = 0xea, high bit set, while "A" gives 0x21. A borrow can also
    // mark the byte above a control character, so the mask answers whether some byte is special,
    // not exactly which.
    const uint64_t control = (word - ONES * 0x20) & ~word & HIGH;  // below 0x20 (for bytes under 0x80)
    return control | zero_bytes(word ^ (ONES * '"')) | zero_bytes(word ^ (ONES * '\\')) | (word & HIGH);
}

}  // namespace

void DataWriter::quoted(std::string_view v) {
    // Text that needs neither escaping nor a check of its UTF-8 goes as it is;
    // eight bytes are looked at a time.
    bool plain = true, ascii = true;
    // Shared by both loops: the second one goes on where the first stopped, so a text of plain
    // ASCII has at most seven bytes looked at singly.
    size_t i = 0;
    for (; i + 8 <= v.size(); i += 8) {
        uint64_t word;
        // Copying the bytes avoids a misaligned read, as a view may start at any address. Byte
        // order does not matter, since the word is just tested for a special byte anywhere in it.
        std::memcpy(&word, v.data() + i, 8);
        // Leaves i at the start of the word that holds the special byte; the byte loop reads that
        // word again and sorts out whether escaping, a UTF-8 check or both are needed.
        if (special_bytes(word) != 0) break;
    }
    for (; i < v.size(); ++i) {
        const auto c = static_cast<unsigned char>(v[i]);
        if (c < 0x20 || c == '"' || c == '\\') plain = false;
        if (c >= 0x80) ascii = false;
    }
    // The UTF-8 check is the costly one and runs just for text with a byte of 0x80 or above.
    if (!ascii && !is_valid_utf8(v)) {
        // Invalid UTF-8 is replaced as the JSON writer does it.
        out_ += canonical_json(json(std::string(v)));
        // The JSON writer has already put its own quotation marks around the text, so the ones
        // below must be skipped.
        return;
    }
    out_ += '"';
    if (plain)
        out_ += v;
    else
        append_json_escaped(out_, v);
    out_ += '"';
}

// The first member opens the object and later ones are preceded by a comma. The name is not
// escaped, and members appear in the order of the calls; nothing here sorts them.
void DataWriter::name(std::string_view n) {
    out_ += first_ ? '{' : ',';
    first_ = false;
    out_ += '"';
    out_ += n;  // member names are plain ASCII constants
    out_ += "\":";
}

// An absent value is still written, as null, and so counts in the hash. Members that should vanish
// when absent are left out by the caller instead.
void DataWriter::text_or_null(std::string_view n, const std::optional<std::string_view>& v) {
    name(n);
    if (v) quoted(*v);
    else out_ += "null";
}

// The list keeps the order it is given in, so a caller that wants a stable hash must pass a stable
// order. An empty list gives "[]".
void DataWriter::strings(std::string_view n, const std::vector<std::string>& list) {
    name(n);
    out_ += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out_ += ',';
        quoted(list[i]);
    }
    out_ += ']';
}

std::string live_envelope(std::string_view kind, std::string_view natural_key, std::string_view data_json) {
    DataWriter w;
    w.begin();
    w.string("kind", kind);
    w.string("key", natural_key);
    // The data is JSON text already; writing it with string() would quote and escape the whole
    // object into one string value.
    w.raw("data", data_json);
    w.boolean("deleted", false);
    w.boolean("keep_local", false);
    return std::string(w.end());
}

SyncItem snapshot_item(const SyncKey& key, std::string_view kind, std::string natural_key, std::string local_ref,
                       std::string_view data_json, bool live, const SnapshotData& data) {
    SyncItem item;
    // The id must be computed before natural_key is moved into the item below.
    item.id = sync_item_id(key, kind, natural_key);
    item.hash = content_hash_of(data_json);
    // The hash above is taken whether or not the text is kept, so an item without data_json can
    // still be compared.
    if (data.keep) item.data_json = data_json;
    item.natural_key = std::move(natural_key);
    item.local_ref = std::move(local_ref);
    item.kind = std::string(kind);
    item.live = live;
    return item;
}

void add_snapshot_item(const SyncKey& key, SyncSnapshot& map, std::string_view kind, std::string natural_key,
                       std::string local_ref, std::string_view data_json, bool live, const SnapshotData& data) {
    SyncItem item = snapshot_item(key, kind, std::move(natural_key), std::move(local_ref), data_json, live, data);
    // The id is copied first because the item, which holds it, is moved in the same call. A second
    // record with the same id replaces the earlier one.
    std::string id = item.id;
    map.insert_or_assign(std::move(id), std::move(item));
}

}  // namespace sync_detail

// Entry for callers that hold a JSON value: it is turned into canonical text and then takes the
// same path as the records read from the store. The default SnapshotData keeps that text in the
// item.
void build_outgoing_item(const SyncKey& key, SyncSnapshot& map, std::string kind, std::string natural_key,
                         std::string local_ref, json data, bool live) {
    sync_detail::add_snapshot_item(key, map, kind, std::move(natural_key), std::move(local_ref), canonical_json(data),
                                   live, sync_detail::SnapshotData{});
}

namespace {

// The file name of an imported idea's memory file: after the last separator.
std::optional<std::string_view> source_name(std::optional<std::string_view> path) {
    if (!path) return std::nullopt;
    const size_t cut = path->find_last_of("/\\");
    std::string_view name = *path;
    if (cut != std::string::npos) name.remove_prefix(cut + 1);
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace

Result<SyncSnapshot> snapshot_items(Database& db, const SyncKey& key) {
    return sync_detail::snapshot_items(db, key, sync_detail::SnapshotData{});
}

Result<SyncSnapshot> sync_detail::snapshot_items(Database& db, const SyncKey& key, const SnapshotData& keep) {
    SyncSnapshot map;
    // The record's texts end with the visit, so the keys are copied into strings here. If the walk
    // fails partway, the error is returned and the partial map is dropped.
    NV_TRY(for_each_record(db, [&](const Record& r) {
        add_snapshot_item(key, map, r.kind, std::string(r.natural_key), std::string(r.local_ref), r.data_json, r.live,
                          keep);
    }));
    return map;
}

namespace {

// A text column that may be NULL, read in place.
Result<std::optional<std::string_view>> opt_view(const Statement& st, int col) {
    if (st.is_null(col)) return std::optional<std::string_view>{};
    NV_TRY_ASSIGN(std::string_view v, st.get_text_view(col));
    return std::optional<std::string_view>{v};
}

}  // namespace

// Each kind's data is written straight as its canonical text, members in
// ascending byte order, so that hashing it needs no JSON value. Texts are read
// in place: the writer copies what it needs.
Status sync_detail::read_projects(Database& db, ProjectMap& projects, const RecordVisit& visit) {
    // Topics are collected by project before the projects are read, which takes one query rather
    // than one per project. ORDER BY topic makes each list come out in the same order on every
    // read; without it the hash could change with unchanged data.
    std::unordered_map<int64_t, std::vector<std::string>> topics;
    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT project_id, topic FROM project_topics ORDER BY topic"));
        while (true) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(int64_t pid, st.get_int(0));
            NV_TRY_ASSIGN(std::string topic, st.get_text(1));
            topics[pid].push_back(std::move(topic));
        }
    }

    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT id, root, name, private, hidden_at IS NOT NULL FROM projects"));
    const std::vector<std::string> none;
    DataWriter w;
    while (true) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(int64_t id, st.get_int(0));
        NV_TRY_ASSIGN(std::string_view root, st.get_text_view(1));
        NV_TRY_ASSIGN(std::string_view name, st.get_text_view(2));
        NV_TRY_ASSIGN(bool is_private, st.get_bool(3));
        NV_TRY_ASSIGN(bool hidden, st.get_bool(4));
        std::string natkey = home_relative_key(root);
        w.begin();
        // Written just when set, so a project that is not hidden has the same text as one from
        // data that knows no such member.
        if (hidden) w.boolean("hidden", true);
        w.string("name", name);
        w.string("root", natkey);
        auto it = topics.find(id);
        w.strings("topics", it != topics.end() ? it->second : none);
        // Frees the list once it is written; the project's id comes up once in this query, so it
        // is not looked up again.
        if (it != topics.end()) topics.erase(it);
        // The visit has to come before projects.set, because the record views natkey and the next
        // line moves it away. A private project is still visited, with live false, rather than
        // skipped.
        visit(Record{"project", natkey, std::to_string(id), w.end(), !is_private});
        projects.set(id, ProjectInfo{std::move(natkey), is_private});
    }
    return {};
}

// A chat is a record just when it belongs to a project and at least one idea names it as its
// origin session; others never reach the visitor.
Status sync_detail::read_chats(Database& db, const ProjectMap& projects, const RecordVisit& visit) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT s.id, s.project_id, s.title, s.first_prompt, s.started_at, "
                                           "s.last_active_at, s.hidden_at IS NOT NULL FROM sessions s\n"
                                           "WHERE s.project_id IS NOT NULL AND EXISTS (SELECT 1 FROM memories m "
                                           "WHERE m.origin_session = s.id)"));
    DataWriter w;
    while (true) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(std::string_view id, st.get_text_view(0));
        NV_TRY_ASSIGN(int64_t pid, st.get_int(1));
        const ProjectInfo* project = projects.find(pid);
        // A chat whose project is not in the map is passed over without an error, since its data
        // needs the project's key.
        if (!project) continue;
        NV_TRY_ASSIGN(auto title, opt_view(st, 2));
        NV_TRY_ASSIGN(auto first_prompt, opt_view(st, 3));
        NV_TRY_ASSIGN(std::string_view started_at, st.get_text_view(4));
        NV_TRY_ASSIGN(auto last_active_at, opt_view(st, 5));
        NV_TRY_ASSIGN(bool hidden, st.get_bool(6));
        w.begin();
        w.text_or_null("first_prompt", first_prompt);
        if (hidden) w.boolean("hidden", true);
        w.text_or_null("last_active_at", last_active_at);
        w.string("project", project->key);
        w.string("started_at", started_at);
        w.text_or_null("title", title);
        // The session id serves as both natural key and local ref, unlike projects, whose local
        // number differs from their key.
        visit(Record{"chat", id, id, w.end(), !project->is_private});
    }
    return {};
}

namespace {

constexpr const char* IDEAS_SQL =
    "SELECT id, name, description, body, type, scope, topic, project_id, status, author, origin_session,\n"
    "created_at, updated_at, source_path, hidden_status FROM memories";
// The same columns for the rows whose seq lies in [?1, ?2).
constexpr const char* IDEAS_PART_SQL =
    "SELECT id, name, description, body, type, scope, topic, project_id, status, author, origin_session,\n"
    "created_at, updated_at, source_path, hidden_status FROM memories WHERE seq >= ?1 AND seq < ?2";

}  // namespace

Status sync_detail::read_ideas(Database& db, const ProjectMap& projects, const RecordVisit& visit,
                               std::optional<SeqRange> part) {
    NV_TRY_ASSIGN(Statement st, db.prepare(part ? IDEAS_PART_SQL : IDEAS_SQL));
    // The range is half open, so neighbouring parts such as [0, 2500) and [2500, 5000) share no
    // idea and leave none out between them.
    if (part) NV_TRY(st.bind_all(part->from, part->to));
    DataWriter w;
    while (true) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(std::string_view id, st.get_text_view(0));
        NV_TRY_ASSIGN(std::string_view name, st.get_text_view(1));
        NV_TRY_ASSIGN(std::string_view description, st.get_text_view(2));
        NV_TRY_ASSIGN(std::string_view body, st.get_text_view(3));
        NV_TRY_ASSIGN(std::string_view type, st.get_text_view(4));
        NV_TRY_ASSIGN(std::string_view scope, st.get_text_view(5));
        NV_TRY_ASSIGN(auto topic, opt_view(st, 6));
        NV_TRY_ASSIGN(auto pid, st.get_opt_int(7));
        NV_TRY_ASSIGN(std::string_view status, st.get_text_view(8));
        NV_TRY_ASSIGN(std::string_view author, st.get_text_view(9));
        NV_TRY_ASSIGN(auto origin, opt_view(st, 10));
        NV_TRY_ASSIGN(std::string_view created_at, st.get_text_view(11));
        NV_TRY_ASSIGN(std::string_view updated_at, st.get_text_view(12));
        NV_TRY_ASSIGN(auto source_path, opt_view(st, 13));
        NV_TRY_ASSIGN(auto hidden_status, opt_view(st, 14));
        bool live = true;
        // Stays null for an idea without a project and for one whose project is not in the map;
        // both are written with a null project and stay live.
        const ProjectInfo* project = nullptr;
        if (pid) {
            if (const ProjectInfo* p = projects.find(*pid)) {
                project = p;
                live = !p->is_private;
            }
        }
        w.begin();
        w.string("author", author);
        w.string("body", body);
        w.string("created_at", created_at);
        w.string("description", description);
        // hidden_status and source are left out when absent, while origin_session, project and
        // topic are written as null. Switching a member from one form to the other would change
        // the hash of each idea it touches.
        if (hidden_status) w.string("hidden_status", *hidden_status);
        w.string("name", name);
        w.text_or_null("origin_session", origin);
        if (project) w.string("project", project->key);
        else w.null("project");
        w.string("scope", scope);
        if (auto source = source_name(source_path)) w.string("source", *source);
        w.string("status", status);
        w.text_or_null("topic", topic);
        w.string("type", type);
        w.string("updated_at", updated_at);
        visit(Record{"memory", id, id, w.end(), live});
    }
    return {};
}

Status sync_detail::read_links(Database& db, const ProjectMap& projects, const RecordVisit& visit) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT a, b FROM project_links"));
    DataWriter w;
    while (true) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(int64_t a, st.get_int(0));
        NV_TRY_ASSIGN(int64_t b, st.get_int(1));
        const ProjectInfo* pa = projects.find(a);
        const ProjectInfo* pb = projects.find(b);
        // Both ends are needed for the natural key, so a link with an unknown end is skipped.
        if (!pa || !pb) continue;
        const std::string* first = &pa->key;
        const std::string* second = &pb->key;
        // Local ids differ between computers, so the ends are ordered by key. A row 7, 3 with the
        // keys "~/b" and "~/a" gives the natural key "~/a", line feed, "~/b", and so does a row
        // with the ends the other way round.
        if (*second < *first) std::swap(first, second);
        w.begin();
        w.string("a", *first);
        w.string("b", *second);
        // The local ref keeps the row's own column order, "7:3" in that case, so it can still be
        // matched to the stored row.
        std::string ref = std::to_string(a);
        ref += ':';
        ref += std::to_string(b);
        std::string natkey = *first;
        natkey += '\n';
        natkey += *second;
        visit(Record{"link", natkey, ref, w.end(), !pa->is_private && !pb->is_private});
    }
    return {};
}

// The join supplies the idea's own project beside the one it is shared with, and leaves out shares
// whose idea no longer exists.
Status sync_detail::read_shares(Database& db, const ProjectMap& projects, const RecordVisit& visit) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT s.memory_id, s.project_id, m.project_id FROM memory_shares s "
                                           "JOIN memories m ON m.id = s.memory_id"));
    DataWriter w;
    while (true) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(std::string_view memory, st.get_text_view(0));
        NV_TRY_ASSIGN(int64_t target, st.get_int(1));
        NV_TRY_ASSIGN(auto own, st.get_opt_int(2));
        const ProjectInfo* pt = projects.find(target);
        if (!pt) continue;
        bool live = true;
        if (own) {
            if (const ProjectInfo* po = projects.find(*own)) live = !po->is_private;
        }
        w.begin();
        w.string("memory", memory);
        w.string("project", pt->key);
        std::string ref(memory);
        ref += ':';
        ref += std::to_string(target);
        // The natural key names the target by its key and the local ref by its number, so the
        // first can match across computers and the second finds the row here.
        std::string natkey(memory);
        natkey += '\n';
        natkey += pt->key;
        visit(Record{"share", natkey, ref, w.end(), live});
    }
    return {};
}

void sync_detail::ProjectMap::set(int64_t id, ProjectInfo info) {
    // The array stays within a few times the number of projects, so an odd
    // large id costs no more than a look-up in the table beside it.
    const size_t bound = 4 * infos_.size() + 1024;
    // With no projects yet the bound is 1024, so id 1023 goes into the array and 1024 into the
    // table. The bound never shrinks, because infos_ just grows, so an id once placed in the array
    // is always updated there.
    if (id >= 0 && static_cast<uint64_t>(id) < bound) {
        if (static_cast<size_t>(id) >= places_.size()) places_.resize(static_cast<size_t>(id) + 1, 0);
        if (places_[static_cast<size_t>(id)] == 0) {
            // May move the stored infos, so pointers from find() must not be held across a set().
            // The place is read after the push, which makes it the index plus one and keeps 0 free
            // for "none".
            infos_.push_back(std::move(info));
            places_[static_cast<size_t>(id)] = static_cast<uint32_t>(infos_.size());
        } else {
            infos_[places_[static_cast<size_t>(id)] - 1] = std::move(info);
        }
        return;
    }
    others_.insert_or_assign(id, std::move(info));
}

// Projects come first because the other four readers look up keys and privacy in the map that
// read_projects fills. Records visited before a failure are not taken back.
Status sync_detail::for_each_record(Database& db, const RecordVisit& visit) {
    ProjectMap projects;
    NV_TRY(read_projects(db, projects, visit));
    NV_TRY(read_chats(db, projects, visit));
    NV_TRY(read_ideas(db, projects, visit));
    NV_TRY(read_links(db, projects, visit));
    return read_shares(db, projects, visit);
}

Result<SyncStateMap> load_sync_state(Database& db) {
    SyncStateMap map;
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT item_id, kind, natkey, local_ref, hash, ts FROM sync_state"));
    while (true) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(std::string id, st.get_text(0));
        StateRow r;
        NV_TRY_ASSIGN(r.kind, st.get_text(1));
        NV_TRY_ASSIGN(r.natural_key, st.get_text(2));
        NV_TRY_ASSIGN(r.local_ref, st.get_text(3));
        // The hash may be NULL and stays an empty optional, which keeps "no hash" apart from an
        // empty text.
        NV_TRY_ASSIGN(r.hash, st.get_opt_text(4));
        NV_TRY_ASSIGN(r.ts, st.get_int(5));
        // The texts are owned copies, so the map outlives the statement. emplace keeps the first
        // row should an id come up twice, unlike the snapshot, where the last one wins.
        map.emplace(std::move(id), std::move(r));
    }
    return map;
}

}  // namespace noverra
