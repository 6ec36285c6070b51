// The number of waiting changes that the cloud status shows: the outgoing
// decision of collect_outgoing without sealing anything. A status is asked for
// often and must come back at once, so on a large store the reads are spread
// over a few connections and each reader hashes what it read.

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <thread>
#include <unordered_set>

#include "noverra/db.hpp"
#include "noverra/sync.hpp"
#include "cloud/internal.hpp"
#include "sync/internal.hpp"

namespace noverra {

namespace sync_detail {

namespace {

// The first 16 bytes of a digest: what item ids and content hashes show as 32
// hex digits. The count keeps them so, half the size: a status runs in a new
// process, which pays for every page of memory it touches first.
using Half = std::array<uint8_t, 16>;

Half half_of(const Digest& d) {
    Half h;
    std::memcpy(h.data(), d.data(), h.size());
    return h;
}

// The value of each lower-case hex digit; 0xff for every other byte.
constexpr std::array<uint8_t, 256> HEX_VALUES = [] {
    std::array<uint8_t, 256> values{};
    values.fill(0xff);
    for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<uint8_t>(c - 'a' + 10);
    return values;
}();

// Exactly 32 lower-case hex digits, as this machine writes ids and hashes. The
// count reads two for every state row.
bool half_from_hex(std::string_view hex, Half& out) {
    if (hex.size() != 32) return false;
    uint8_t invalid = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t hi = HEX_VALUES[static_cast<unsigned char>(hex[2 * i])];
        const uint8_t lo = HEX_VALUES[static_cast<unsigned char>(hex[2 * i + 1])];
        invalid |= hi | lo;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    // A digit's value has no bit above the low four.
    return (invalid & 0xf0) == 0;
}

// What the decision needs of one record.
struct Hashed {
    Half id;
    Half hash;
    bool live = true;
};
using Hashes = std::vector<Hashed>;

struct HalfHash {
    size_t operator()(const Half& h) const {
        uint64_t v;
        std::memcpy(&v, h.data(), sizeof v);
        return static_cast<size_t>(v);
    }
};

RecordVisit hashing_into(const SyncKey& key, Hashes& out) {
    return [&key, &out](const Record& r) {
        out.push_back(Hashed{half_of(cloud_detail::sync_item_digest(key, r.kind, r.natural_key)),
                             half_of(sha256(r.data_json)), r.live});
    };
}

// What the cloud holds, as the count needs it: by item id, the content hash
// when there is one and whether some record of the store has the id.
class HeldHashes {
public:
    struct Entry {
        Half id;
        Half hash;
        bool has_hash = false;
        bool seen = false;
    };

    // Fails with `odd` set when a row holds an id or a hash that is not 32
    // lower-case hex digits: such a row is compared as text, elsewhere.
    static Result<HeldHashes> load(Database& db, bool& odd) {
        HeldHashes held;
        held.entries.reserve(rows_about(db, "SELECT coalesce(max(rowid), 0) FROM sync_state"));
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT item_id, hash FROM sync_state"));
        while (true) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            Entry e;
            NV_TRY_ASSIGN(std::string_view id, st.get_text_view(0));
            e.has_hash = !st.is_null(1);
            std::string_view hash;
            if (e.has_hash) {
                NV_TRY_ASSIGN(hash, st.get_text_view(1));
            }
            if (!half_from_hex(id, e.id) || (e.has_hash && !half_from_hex(hash, e.hash))) {
                odd = true;
                return Error("sync state row not in this machine's form");
            }
            held.entries.push_back(e);
        }
        held.slots_ = EntrySlots(held.entries.size(), [&](size_t i) { return home_of(held.entries[i].id); });
        return held;
    }

    Entry* find(const Half& id) {
        return slots_.find(entries, home_of(id), [&](const Entry& e) { return e.id == id; });
    }

    std::vector<Entry> entries;

private:
    // Ids are digests: their first bytes are spread already.
    static size_t home_of(const Half& id) {
        uint64_t v;
        std::memcpy(&v, id.data(), sizeof v);
        return static_cast<size_t>(v);
    }

    EntrySlots slots_;
};

}  // namespace

Result<uint64_t> count_outgoing_spread(Database& db, const SyncKey& key, const CountSpread& how,
                                       const std::function<void()>& started) {
    // Each reader hashes with the key's derived keys and SHA-256: their library
    // functions are bound here, before anything may load another library.
    (void)cloud_detail::sync_item_digest(key, {}, {});
    (void)sha256({});
    const std::string file = spread_file(db, how);

    // The ideas are the bulk of a store: their ranges are read side by side
    // once the projects they refer to are known, on connections of their own.
    std::vector<SeqRange> ranges;
    if (!file.empty()) {
        NV_TRY_ASSIGN(ranges, idea_parts(db, how));
    }
    std::optional<HeldHashes> held;
    bool odd_state = false;
    auto load_state = [&held, &odd_state](Database& conn) -> Status {
        NV_TRY_ASSIGN(HeldHashes h, HeldHashes::load(conn, odd_state));
        held = std::move(h);
        return {};
    };

    ProjectMap projects;
    std::promise<bool> projects_read;
    std::shared_future<bool> projects_known = projects_read.get_future().share();
    // The chats and each part of the ideas are read on a connection of their
    // own once the projects are known. The caller's connection reads the
    // projects, the links, the shares and the sync state: together about as
    // much as one part of the ideas. Each further connection parses the whole
    // schema into memory that a new process touches for the first time, and
    // starts a thread with a heap of its own, which costs more than these reads.
    auto after_projects = [&projects_known](auto read) {
        return [&projects_known, read](Database& conn) -> Status {
            if (!projects_known.get()) return {};
            return read(conn);
        };
    };
    Hashes project_hashes, chat_hashes, link_hashes, share_hashes;
    auto chats_read = [&](Database& conn) {
        chat_hashes.reserve(rows_about(conn, "SELECT coalesce(max(rowid), 0) FROM sessions"));
        return read_chats(conn, projects, hashing_into(key, chat_hashes));
    };
    auto shares_read = [&](Database& conn) {
        share_hashes.reserve(rows_about(conn, "SELECT coalesce(max(rowid), 0) FROM memory_shares"));
        return read_shares(conn, projects, hashing_into(key, share_hashes));
    };
    Side chat_side;
    if (!ranges.empty()) start_side(chat_side, file, after_projects(chats_read));
    std::vector<Hashes> idea_hashes(std::max<size_t>(ranges.size(), 1));
    auto ideas_read = [&](size_t part) {
        return [&, part](Database& conn) {
            if (ranges.empty()) return read_ideas(conn, projects, hashing_into(key, idea_hashes[part]));
            return read_ideas(conn, projects, hashing_into(key, idea_hashes[part]), ranges[part]);
        };
    };
    for (size_t i = 0; i < ranges.size(); ++i) {
        const long double span = static_cast<long double>(ranges[i].to) - static_cast<long double>(ranges[i].from);
        idea_hashes[i].reserve(static_cast<size_t>(std::min<long double>(span, how.ideas_per_part * 4)));
    }
    std::vector<Side> idea_sides(idea_hashes.size());
    for (size_t i = 0; i < ranges.size(); ++i) start_side(idea_sides[i], file, after_projects(ideas_read(i)));
    if (started) started();

    // These reads go through each page once, like the other readers': a cache
    // of their size keeps fresh pages out of a new process while they run.
    std::optional<ScopedPragma> small_cache;
    if (!ranges.empty()) small_cache.emplace(db, "cache_size", -READER_CACHE_KIB);
    Status projects_status = read_projects(db, projects, hashing_into(key, project_hashes));
    projects_read.set_value(projects_status.ok());
    Status links_status, shares_status;
    if (projects_status) {
        links_status = read_links(db, projects, hashing_into(key, link_hashes));
        shares_status = shares_read(db);
    }
    const Status state_status = load_state(db);
    small_cache.reset();

    // A read whose connection could not be opened runs on the caller's.
    auto joined = [&](Side& side, Hashes& out, auto read) -> Status {
        side.thread = {};
        if (side.opened || !projects_status) return side.status;
        out.clear();
        return read(db);
    };
    const Status chats_status = joined(chat_side, chat_hashes, chats_read);
    std::vector<Status> idea_status;
    for (size_t i = 0; i < idea_sides.size(); ++i)
        idea_status.push_back(joined(idea_sides[i], idea_hashes[i], ideas_read(i)));

    // A state row in another form is left to the decision by text.
    if (odd_state) return count_outgoing_by_text(db, key);
    // The first failure in the order of the reads of collect_outgoing.
    NV_TRY(state_status);
    NV_TRY(projects_status);
    NV_TRY(chats_status);
    for (Status& s : idea_status) NV_TRY(std::move(s));
    NV_TRY(links_status);
    NV_TRY(shares_status);

    uint64_t count = 0;
    // Ids decided already that the cloud holds no row for; those with a row are
    // marked in the row.
    std::unordered_set<Half, HalfHash> unrecorded;
    bool maybe_twice = true;
    auto decide = [&](const Hashed& h) {
        HeldHashes::Entry* entry = held->find(h.id);
        if (entry) {
            if (entry->seen) return;
            entry->seen = true;
        } else if (maybe_twice && !unrecorded.insert(h.id).second) {
            return;
        }
        const bool hashed = entry && entry->has_hash;
        if (h.live ? hashed && entry->hash == h.hash : !hashed) return;
        ++count;
    };
    // Two project roots can give one natural key, and with it one project,
    // link or share id for two rows: the row read later stands for the item.
    for (const Hashes* shared : {&project_hashes, &link_hashes, &share_hashes})
        std::for_each(shared->rbegin(), shared->rend(), decide);
    // Chats and ideas are keyed by their own primary keys. An idea moved to
    // another seq between the reads of two ranges is decided once.
    maybe_twice = ranges.size() > 1;
    for (const Hashed& h : chat_hashes) decide(h);
    for (const Hashes& part : idea_hashes)
        for (const Hashed& h : part) decide(h);
    // A row with a hash that no record has: the record vanished from this machine.
    for (const HeldHashes::Entry& e : held->entries)
        if (e.has_hash && !e.seen) ++count;
    return count;
}

}  // namespace sync_detail

sync_detail::CountSpread sync_detail::count_spread() {
    // Below a few thousand ideas another connection costs more than it saves.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return CountSpread{.most_parts = std::min(3, std::max(1, cores - 1))};
}

Result<uint64_t> count_outgoing(Database& db, const SyncKey& key) {
    return sync_detail::count_outgoing_spread(db, key, sync_detail::count_spread());
}

}  // namespace noverra
