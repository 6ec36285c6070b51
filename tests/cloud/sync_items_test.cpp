// The sync engine's pieces on one store: items and their hashes, the outgoing
// decision, the wire readers, applying pulled items and writing one item.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "sync/internal.hpp"
#include "sync_support.hpp"

namespace noverra::test {
namespace {

using json = nlohmann::json;

// Gives each test one store of its own, plus helpers that unwrap results. When a call fails, a
// helper notes the failure and returns an empty value, so the test runs on without reading a value
// that is not there. Failures of a whole apply are therefore tested by calling apply_pulled_items
// directly.
class SyncItemsTest : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        m = machine("a");
    }
    SyncSnapshot snap() {
        auto s = snapshot_items(m.db, key);
        EXPECT_TRUE(s.ok()) << s.error().full_form();
        return s.ok() ? s.value() : SyncSnapshot{};
    }
    // Items are filed under an id computed from the key, the kind and the natural key, so the
    // lookup computes the same id. The pointer leads into the snapshot passed in: keep that
    // snapshot in a variable, as a pointer into a temporary would dangle once the statement ends.
    // Gives nullptr when there is no such item.
    const SyncItem* find(const SyncSnapshot& s, const std::string& kind, const std::string& natkey) {
        auto it = s.find(sync_item_id(key, kind, natkey));
        return it == s.end() ? nullptr : &it->second;
    }
    std::vector<OutgoingItem> outgoing() {
        auto o = collect_outgoing(m.db, key);
        EXPECT_TRUE(o.ok()) << o.error().full_form();
        return o.ok() ? o.value() : std::vector<OutgoingItem>{};
    }
    // Records every outgoing item as the cloud's, as an accepted push would.
    void record_all() {
        // The item's own changed_at is recorded as the synced time, because record_synced clears a
        // change mark only up to the time it is given. Each row gets rev 1. A failing ASSERT
        // leaves this helper but not the test that called it.
        for (const auto& o : outgoing())
            ASSERT_TRUE(record_synced(m.db, o.id, SyncedInfo{o.kind, o.natural_key, o.local_ref, o.hash, o.changed_at}, 1)
                            .ok());
    }
    Envelope opened(const OutgoingItem& o) {
        auto e = open_item(key, o.id, o.payload);
        EXPECT_TRUE(e.ok());
        return e.ok() ? e.value() : Envelope{};
    }
    // Builds what another machine with the same key would have pushed: the id follows from kind
    // and natural key, and the envelope is sealed under that id. The wire's deleted flag stays
    // false even for a deletion, because the sealed envelope is what decides. Note the order of
    // the two numbers, rev before ts.
    RemoteItem remote(const Envelope& env, int64_t rev, int64_t ts) {
        const std::string id = sync_item_id(key, env.kind, env.key);
        return RemoteItem{id, rev, ts, "", false, seal_item(key, id, write_envelope(env))};
    }
    // A complete idea as it travels, since a field such as status that is left out makes the write
    // fail. An empty project becomes null, meaning no project. There is no source here; the tests
    // of imported ideas add it themselves.
    Envelope memory_env(const std::string& id, const std::string& name, const std::string& project = "") {
        json d = {{"author", "user"},  {"body", "b"},        {"created_at", "2025-01-01T00:00:00Z"},
                     {"description", "d"}, {"name", name},      {"origin_session", nullptr},
                     {"project", project.empty() ? json(nullptr) : json(project)},
                     {"scope", "global"},  {"status", "new"},   {"topic", nullptr},
                     {"type", "user"},     {"updated_at", "2025-01-02T00:00:00Z"}};
        return Envelope{"memory", id, d, false, false};
    }
    // Expects the call as a whole to succeed. A single item that cannot be applied does not fail
    // the call but is counted in the report, so tests of bad items read errors and last_problem
    // from what is returned.
    Report apply(std::vector<RemoteItem> items, ApplyMode mode = ApplyMode::pulled) {
        Report r;
        auto st = apply_pulled_items(m.db, key, std::move(items), mode, r);
        EXPECT_TRUE(st.ok()) << st.error().full_form();
        return r;
    }
    std::optional<std::string> name_of(const std::string& id) {
        return text(m, "SELECT name FROM memories WHERE id = ?1", id);
    }

    // The collection as a large store gets it, its reads spread over
    // connections that each decide and seal what they read, gives the items of
    // one walk in the same order.
    void expect_spread_collection_same(const std::string& phase) {
        // The two collections run one after the other, so a record dated at the moment of the
        // decision gets two different times. Both must lie between before and after.
        const int64_t before = now_unix_ms();
        auto walked = sync_detail::collect_outgoing_spread(m.db, key, sync_detail::CountSpread{0, 1});
        auto spread = sync_detail::collect_outgoing_spread(m.db, key, sync_detail::CountSpread{3, 1});
        const int64_t after = now_unix_ms();
        ASSERT_TRUE(walked.ok()) << walked.error().full_form();
        ASSERT_TRUE(spread.ok()) << spread.error().full_form();
        // Must stop the helper on a difference, since the loop indexes both lists with the same i.
        ASSERT_EQ(spread->size(), walked->size()) << phase;
        for (size_t i = 0; i < walked->size(); ++i) {
            const OutgoingItem &w = (*walked)[i], &s = (*spread)[i];
            const std::string at = phase + ", item " + std::to_string(i) + " " + w.natural_key;
            EXPECT_EQ(s.id, w.id) << at;
            EXPECT_EQ(s.kind, w.kind) << at;
            EXPECT_EQ(s.natural_key, w.natural_key) << at;
            EXPECT_EQ(s.local_ref, w.local_ref) << at;
            EXPECT_EQ(s.deleted, w.deleted) << at;
            EXPECT_EQ(s.hash, w.hash) << at;
            // A record with neither a mark nor a row is dated when it is decided.
            if (s.ts != w.ts) {
                EXPECT_GE(std::min(s.ts, w.ts), before) << at;
                EXPECT_LE(std::max(s.ts, w.ts), after) << at;
            }
            // The time sent with the item and the time later handed to record_synced have to be
            // one and the same; otherwise a mark could outlive the push that covered it.
            EXPECT_EQ(s.changed_at, s.ts) << at;
            // Payloads are compared after opening, so the check does not depend on sealing giving
            // the same bytes twice.
            const Envelope es = opened(s), ew = opened(w);
            EXPECT_EQ(es.kind, ew.kind) << at;
            EXPECT_EQ(es.key, ew.key) << at;
            EXPECT_EQ(es.data, ew.data) << at;
            EXPECT_EQ(es.deleted, ew.deleted) << at;
            EXPECT_EQ(es.keep_local, ew.keep_local) << at;
        }
    }

    Machine m;
};

TEST_F(SyncItemsTest, HomeRelativeKeyNeedsASeparatorAfterTheHomeFolder) {
    // The home folder is set to a fixed path so that the expected texts do not depend on who runs
    // the test. "/Users/annex/x" begins with the same characters as the home folder but goes on
    // with "e" instead of a separator, so it stays whole. A backslash counts as a separator too
    // and is written as "/", which turns "\work\x" after the home folder into "~/work/x".
    setenv("HOME", "/Users/ann", 1);
    const std::pair<std::string, std::string> cases[] = {
        {"/Users/ann", "~"},         {"/Users/ann/code/x", "~/code/x"}, {"/Users/annex/x", "/Users/annex/x"},
        {"/opt/x", "/opt/x"},        {"/Users/ann\\work\\x", "~/work/x"},
    };
    for (const auto& [r, key_text] : cases) EXPECT_EQ(home_relative_key(r), key_text) << r;
    // The way back: only "~" alone or before a slash is replaced here, and an absolute path
    // outside the home folder passes through unchanged.
    EXPECT_EQ(expand_home("~"), "/Users/ann");
    EXPECT_EQ(expand_home("~/code/x"), "/Users/ann/code/x");
    EXPECT_EQ(expand_home("/opt/x"), "/opt/x");
}

TEST_F(SyncItemsTest, CanonicalJsonSortsKeysAndEscapesOnlyWhatItMust) {
    json v = {{"b", "a/\x7f\u00e9\"\\\x01\n"}, {"a", nullptr}};
    EXPECT_EQ(canonical_json(v), "{\"a\":null,\"b\":\"a/\x7f\u00e9\\\"\\\\\\u0001\\n\"}");
    EXPECT_EQ(content_hash(json::object()).size(), 32u);
}

// The snapshot writes data text itself; it must give the canonical writer's
// bytes for every string, or hashes would differ between machines.
TEST_F(SyncItemsTest, DataTextIsTheCanonicalWritersBytes) {
    // The string with a nul in it is given its length, 4 + 1 + 7 = 12, because the constructor
    // without a length would stop after the first four characters.
    const std::string cases[] = {
        "",
        "plain words",
        "quote \" and backslash \\ and slash /",
        std::string("nul \0 inside", 12),
        "\b\t\n\f\r\x01\x1f and \x7f",
        "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82",  // two, three and four bytes
        "lone \x80 continuation",
        "cut \xe2\x80",                  // a sequence missing its last byte
        "overlong \xc0\xaf",             // "/" written in two bytes
        "surrogate \xed\xa0\x80",        // U+D800
        "beyond \xf4\x90\x80\x80",       // above U+10FFFF
        "invalid \xff then \" and \n",   // a replacement beside escapes
        // Past the first eight bytes, where text is looked at eight bytes at a time.
        "sixteen plain by\x1f",
        "eight by\"tes then a quote",
        "0123456789abcdef0123456789\\",
        "0123456789abcdef caf\xc3\xa9",
        "0123456789abcdef0123456789abcdef\x80",
    };
    // One writer serves every case, so begin() has to clear what the case before left behind. The
    // empty object at the end checks the same after the last case.
    sync_detail::DataWriter w;
    for (const std::string& c : cases) {
        w.begin();
        // The fields are written in the order a to f, which is the order canonical_json puts them
        // in.
        w.string("a", c);
        w.text_or_null("b", c);
        w.text_or_null("c", std::nullopt);
        w.strings("d", {c, "x"});
        w.boolean("e", true);
        w.null("f");
        const json expected = {{"a", c}, {"b", c}, {"c", nullptr}, {"d", {c, "x"}}, {"e", true}, {"f", nullptr}};
        // The message dumps the case with the replace handler, because a plain dump() throws on
        // text that is not valid UTF-8, as several cases are not.
        EXPECT_EQ(w.end(), canonical_json(expected)) << json(c).dump(-1, ' ', true, json::error_handler_t::replace);
    }
    w.begin();
    EXPECT_EQ(w.end(), "{}");
}

// What goes out for a live record is the envelope writer's text for it.
TEST_F(SyncItemsTest, LiveRecordsEnvelopeIsTheEnvelopeWritersText) {
    // The quotes end up in the project's natural key, and the tab and the accented letter in the
    // idea's name, so both the key and the data of an envelope are tried with text that needs
    // care.
    const int64_t p = project(m, "code/\"odd\"");
    idea(m, "m1", "tab\there \xc3\xa9", p);
    for (const auto& [id, item] : snap()) {
        const Envelope env{item.kind, item.natural_key, json::parse(item.data_json), false, false};
        EXPECT_EQ(sync_detail::live_envelope(item.kind, item.natural_key, item.data_json), write_envelope(env)) << item.kind;
        // The hash covers the data alone and not the kind or the natural key. Records with equal
        // data have equal hashes, and it is the id that tells them apart.
        EXPECT_EQ(item.hash, content_hash(*env.data)) << item.kind;
    }
}

// Applying keeps the statement journals in memory, which must not cost the
// connection its temporary tables.
TEST_F(SyncItemsTest, ApplyingKeepsTheConnectionsTemporaryTables) {
    // SQLite deletes a connection's temporary tables when its temp_store setting changes. A row
    // put there before the apply shows afterwards whether that happened.
    ASSERT_TRUE(m.db.exec("CREATE TEMP TABLE scratch (x); INSERT INTO scratch VALUES (1)").ok());
    Report r = apply({remote(memory_env("m1", "pulled"), 1, 10)});
    EXPECT_EQ(r.pulled, 1u);
    EXPECT_EQ(count(m, "SELECT count(*) FROM temp.scratch"), 1);
    EXPECT_EQ(name_of("m1"), "pulled");
}

TEST_F(SyncItemsTest, SnapshotWritesEachKindsDataInKeyOrder) {
    const int64_t p = project(m, "code/x");
    // Added in reverse order, so the sorted list in the project's data cannot come from the order
    // of insertion.
    ASSERT_TRUE(add_project_topics(m.db, p, {"zeta", "alpha"}).ok());
    idea(m, "m1", "one", p, "import", "/a/b/notes.md");
    ASSERT_TRUE(m.db.execute("INSERT INTO sessions (id, project_id, started_at) VALUES ('s1', ?1, 't')", p).ok());
    ASSERT_TRUE(m.db.execute("UPDATE memories SET origin_session = 's1'").ok());
    const auto s = snap();
    const SyncItem* proj = find(s, "project", "~/code/x");
    ASSERT_NE(proj, nullptr);
    EXPECT_EQ(proj->data_json, R"({"name":"x","root":"~/code/x","topics":["alpha","zeta"]})");
    const SyncItem* mem = find(s, "memory", "m1");
    ASSERT_NE(mem, nullptr);
    const json mem_data = json::parse(mem->data_json);
    // This is the check of the key order: parsing and writing canonically must give back the very
    // same text. The key list below comes out sorted whatever the text looked like, because the
    // json object sorts its keys, so it only shows which fields are there.
    EXPECT_EQ(canonical_json(mem_data), mem->data_json);
    std::vector<std::string> keys;
    for (auto& [k, _] : mem_data.items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::ElementsAre("author", "body", "created_at", "description", "name", "origin_session",
                                             "project", "scope", "source", "status", "topic", "type", "updated_at"));
    // Only the file name of the source path leaves the machine, here "notes.md" out of
    // "/a/b/notes.md".
    EXPECT_EQ(mem_data["source"], "notes.md");
    const SyncItem* chat = find(s, "chat", "s1");
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(json::parse(chat->data_json)["project"], "~/code/x");
    EXPECT_FALSE(json::parse(chat->data_json).contains("hidden"));
}

// Projects are found by id wherever their ids lie: small ones, a large one met
// before the others (which the array later grows past), negative ones.
TEST(SyncProjectMapTest, FindsEveryProjectByItsId) {
    // The first loop sets 5000 before the small ids, then a negative one and 2^40. The second
    // fills 8 to 5999 and steps over 5000, so the early entries must survive the growth and are
    // told from the later ones by "~/p" against "~/q".
    sync_detail::ProjectMap projects;
    const std::vector<int64_t> ids = {5000, -3, 1, 2, 7, int64_t{1} << 40, 3};
    for (int64_t id : ids) projects.set(id, sync_detail::ProjectInfo{"~/p" + std::to_string(id), id == 7});
    for (int64_t id = 8; id < 6000; ++id)
        if (id != 5000) projects.set(id, sync_detail::ProjectInfo{"~/q" + std::to_string(id), false});
    for (int64_t id : ids) {
        const sync_detail::ProjectInfo* found = projects.find(id);
        ASSERT_NE(found, nullptr) << id;
        EXPECT_EQ(found->key, "~/p" + std::to_string(id));
        EXPECT_EQ(found->is_private, id == 7);
    }
    ASSERT_NE(projects.find(5999), nullptr);
    EXPECT_EQ(projects.find(5999)->key, "~/q5999");
    // Ids beside stored ones: 0 and 4 lie in gaps among the small ids, 6000 is one past the last,
    // and the other two are next to the negative and the very large range. None may be answered
    // with an empty entry.
    for (int64_t absent : {int64_t{0}, int64_t{4}, int64_t{6000}, int64_t{-1}, (int64_t{1} << 40) + 1})
        EXPECT_EQ(projects.find(absent), nullptr) << absent;
}

TEST_F(SyncItemsTest, PrivateProjectWithholdsItsRecordsButNotSharesIntoIt) {
    const int64_t open = project(m, "open");
    const int64_t secret = project(m, "secret");
    ASSERT_TRUE(m.db.execute("UPDATE projects SET private = 1 WHERE id = ?1", secret).ok());
    idea(m, "m1", "in secret", secret);
    idea(m, "m2", "in open", open);
    idea(m, "m3", "no project");
    ASSERT_TRUE(m.db.execute("INSERT INTO project_links (a, b, created_at) VALUES (?1, ?2, 't')", open, secret).ok());
    ASSERT_TRUE(m.db.execute("INSERT INTO memory_shares VALUES ('m2', ?1, 't')", secret).ok());
    const auto s = snap();
    // A withheld record is still in the snapshot, with live set to false; this line relies on it
    // by using the pointer unchecked. The difference matters for what goes out: a record that is
    // there but not live is withdrawn, while one that has disappeared is deleted.
    EXPECT_FALSE(find(s, "project", "~/secret")->live);
    EXPECT_FALSE(find(s, "memory", "m1")->live);
    EXPECT_TRUE(find(s, "memory", "m3")->live);
    EXPECT_TRUE(json::parse(find(s, "memory", "m3")->data_json)["project"].is_null());
    // A link's natural key joins both project keys with a newline, and one private end is enough
    // to withhold it.
    EXPECT_FALSE(find(s, "link", "~/open\n~/secret")->live);
    // A share follows the project its idea belongs to. m2 belongs to the open project, so sharing
    // it into the private one leaves the share live.
    EXPECT_TRUE(find(s, "share", "m2\n~/secret")->live);
}

TEST_F(SyncItemsTest, SameRecordsGiveSameIdsAndHashesWhateverTheLocalIds) {
    Machine b = machine("b");
    // Takes up a row id on the second store, so that the same project gets different local ids on
    // the two. The last expectation makes sure they really differ; without that, equal hashes
    // would prove little.
    project(b, "filler");
    for (Machine* x : {&m, &b}) {
        const int64_t p = project(*x, "code/x");
        idea(*x, "m1", "same", p);
    }
    auto sa = snapshot_items(m.db, key);
    auto sb = snapshot_items(b.db, key);
    ASSERT_TRUE(sa.ok() && sb.ok());
    const std::string id = sync_item_id(key, "memory", "m1");
    EXPECT_EQ(sa->at(id).hash, sb->at(id).hash);
    EXPECT_NE(sa->at(sync_item_id(key, "project", "~/code/x")).local_ref,
              sb->at(sync_item_id(key, "project", "~/code/x")).local_ref);
}

// The outgoing decision, row by row: what goes out for a record given what the
// cloud holds of it.
TEST_F(SyncItemsTest, OutgoingDecisionTable) {
    const int64_t p = project(m, "p");
    idea(m, "same", "same", p);
    idea(m, "changed", "changed", p);
    idea(m, "back", "back", p);
    idea(m, "gone", "gone", p);
    record_all();
    // The baseline for the steps below: whatever goes out after this line is due to a change made
    // after it.
    ASSERT_TRUE(outgoing().empty()) << "a second collection after recording everything sends nothing";

    idea(m, "new", "new", p);                                                                       // live, no row
    ASSERT_TRUE(m.db.execute("UPDATE memories SET name = 'changed2' WHERE id = 'changed'").ok());  // other hash
    // A state row without a hash means that the cloud holds a deletion. The idea is still live
    // here, so it has to go out again as a live item.
    ASSERT_TRUE(m.db.execute("UPDATE sync_state SET hash = NULL WHERE natkey = 'back'").ok());     // deleted in cloud
    ASSERT_TRUE(m.db.execute("DELETE FROM memories WHERE id = 'gone'").ok());                      // vanished
    const int64_t q = project(m, "q");
    idea(m, "hidden_new", "never sent", q);
    ASSERT_TRUE(m.db.execute("UPDATE projects SET private = 1 WHERE id = ?1", q).ok());  // withheld, no row

    std::map<std::string, Envelope> by_key;
    for (const auto& o : outgoing()) by_key[o.natural_key] = opened(o);
    EXPECT_EQ(by_key.count("same"), 0u);
    // Withheld records that were never sent must leave no trace. A withdrawal would tell the cloud
    // that the private project and its idea exist.
    EXPECT_EQ(by_key.count("hidden_new"), 0u);
    EXPECT_EQ(by_key.count("~/q"), 0u);
    for (const char* live : {"new", "changed", "back"}) {
        ASSERT_EQ(by_key.count(live), 1u) << live;
        EXPECT_TRUE(by_key[live].data.has_value());
        EXPECT_FALSE(by_key[live].deleted);
    }
    ASSERT_EQ(by_key.count("gone"), 1u);
    EXPECT_TRUE(by_key["gone"].deleted);
    // keep_local false marks a true deletion, which other machines carry out. For a record that
    // merely became private it would be true, and they would keep their copies.
    EXPECT_FALSE(by_key["gone"].keep_local);
    EXPECT_FALSE(by_key["gone"].data.has_value());
}

// The outgoing decision spelled out over the whole snapshot and the whole
// state map, item by item: id -> (deleted, keep_local).
std::map<std::string, std::pair<bool, bool>> decided_by_hand(Database& db, const SyncKey& key) {
    // A plain second version of the decision, used to check the faster ones. A live item goes out
    // unless its row holds the same hash, and a withheld item is withdrawn if its row has a hash.
    // A row with a hash but no item in the snapshot is a deletion.
    std::map<std::string, std::pair<bool, bool>> out;
    auto snap = snapshot_items(db, key);
    auto state = load_sync_state(db);
    EXPECT_TRUE(snap.ok() && state.ok());
    if (!snap.ok() || !state.ok()) return out;
    for (const auto& [id, item] : *snap) {
        auto row = state->find(id);
        // False both for no row and for a row without a hash. In both cases the cloud has no live
        // copy, so a live record must be sent and a withheld one needs nothing.
        const bool hashed = row != state->end() && row->second.hash;
        if (item.live && !(hashed && *row->second.hash == item.hash)) out[id] = {false, false};
        if (!item.live && hashed) out[id] = {true, true};
    }
    // Rows without a hash are passed over: the cloud already holds them as deleted, and sending
    // that again would never end.
    for (const auto& [id, row] : *state)
        if (row.hash && !snap->count(id)) out[id] = {true, false};
    return out;
}

// The count of waiting changes and the collected items agree with the
// decision made by hand, whatever happened to the records since the last sync.
TEST_F(SyncItemsTest, CountAndCollectionFollowTheDecisionOnEveryKindOfChange) {
    // Compares the ways of deciding for one phase: the collection, the count, the count and the
    // collection spread over connections, and the decision made by hand. Returns the number of
    // expected items, so that a phase can also be checked for having changed something.
    auto check = [&](const char* phase) -> size_t {
        std::map<std::string, std::pair<bool, bool>> got;
        for (const auto& o : outgoing()) {
            const Envelope e = opened(o);
            EXPECT_EQ(o.deleted, e.deleted) << phase << " " << o.natural_key;
            // A deletion carries no hash, and recording it then leaves a row without one, which is
            // how later collections know there is nothing more to send.
            EXPECT_EQ(o.hash.has_value(), !o.deleted) << phase << " " << o.natural_key;
            // emplace refuses an id that is already in the map, so an item collected twice is
            // caught here and not hidden by the map.
            EXPECT_TRUE(got.emplace(o.id, std::pair{e.deleted, e.keep_local}).second) << phase << " twice: " << o.natural_key;
        }
        const auto expected = decided_by_hand(m.db, key);
        EXPECT_EQ(got, expected) << phase;
        auto counted = count_outgoing(m.db, key);
        EXPECT_TRUE(counted.ok()) << counted.error().full_form();
        if (counted.ok()) {
            EXPECT_EQ(*counted, expected.size()) << phase;
        }
        // The count as a large store gets it: the ideas in parts and the sync
        // state each read on a connection of their own; and all on one.
        // The caller's own start comes once, whatever the count spreads.
        for (const sync_detail::CountSpread how : {sync_detail::CountSpread{3, 1}, sync_detail::CountSpread{0, 1}}) {
            // Counts the calls of the function passed to the count. It must run exactly once, with
            // three parts as well as with none.
            int starts = 0;
            auto spread = sync_detail::count_outgoing_spread(m.db, key, how, [&] { ++starts; });
            EXPECT_TRUE(spread.ok()) << spread.error().full_form();
            if (spread.ok()) {
                EXPECT_EQ(*spread, expected.size()) << phase << ", " << how.most_parts << " parts";
            }
            EXPECT_EQ(starts, 1) << phase << ", " << how.most_parts << " parts";
        }
        expect_spread_collection_same(phase);
        return expected.size();
    };

    const int64_t p = project(m, "p"), q = project(m, "q"), r = project(m, "r");
    // A second root that gives p's natural key: one item for two rows.
    ASSERT_TRUE(m.db.execute("INSERT INTO projects (root, name, created_at) VALUES ('~/p', 'p again', 't')").ok());
    for (const char* id : {"same", "edited", "reverted", "gone", "back", "chatty"}) idea(m, id, id, p);
    idea(m, "in_q", "in q", q);
    idea(m, "loose", "no project");
    ASSERT_TRUE(m.db.execute("INSERT INTO sessions (id, project_id, started_at) VALUES ('s1', ?1, 't')", p).ok());
    ASSERT_TRUE(m.db.execute("INSERT INTO sessions (id, project_id, started_at) VALUES ('s2', ?1, 't')", q).ok());
    ASSERT_TRUE(m.db.execute("UPDATE memories SET origin_session = 's1' WHERE id IN ('chatty', 'same')").ok());
    ASSERT_TRUE(m.db.execute("UPDATE memories SET origin_session = 's2' WHERE id = 'in_q'").ok());
    ASSERT_TRUE(m.db.execute("INSERT INTO project_links (a, b, created_at) VALUES (?1, ?2, 't')", p, q).ok());
    ASSERT_TRUE(m.db.execute("INSERT INTO memory_shares VALUES ('in_q', ?1, 't')", r).ok());
    ASSERT_TRUE(m.db.execute("INSERT INTO memory_shares VALUES ('same', ?1, 't')", q).ok());
    // The records put in give three project keys, eight ideas, two chats, one link and two shares,
    // well above the ten asked for.
    EXPECT_GT(check("never synced"), 10u);

    record_all();
    EXPECT_EQ(check("all synced"), 0u);

    idea(m, "new", "new", r);
    ASSERT_TRUE(m.db.execute("UPDATE memories SET body = 'b2' WHERE id = 'edited'").ok());
    // Changed and changed back: marked, but the same content as the cloud's.
    ASSERT_TRUE(m.db.execute("UPDATE memories SET body = 'b3' WHERE id = 'reverted'").ok());
    ASSERT_TRUE(m.db.execute("UPDATE memories SET body = 'b' WHERE id = 'reverted'").ok());
    ASSERT_TRUE(m.db.execute("DELETE FROM memories WHERE id = 'gone'").ok());
    ASSERT_TRUE(m.db.execute("UPDATE sync_state SET hash = NULL WHERE natkey = 'back'").ok());
    // A chat goes on: a field that sets no change mark.
    ASSERT_TRUE(m.db.execute("UPDATE sessions SET last_active_at = 'later' WHERE id = 's1'").ok());
    // The last idea of s2 leaves it, and q turns private: its link and its idea's share are withdrawn.
    ASSERT_TRUE(m.db.execute("UPDATE memories SET origin_session = NULL WHERE id = 'in_q'").ok());
    ASSERT_TRUE(m.db.execute("UPDATE projects SET private = 1 WHERE id = ?1", q).ok());
    ASSERT_TRUE(m.db.execute("DELETE FROM memory_shares WHERE memory_id = 'same'").ok());
    const auto changed = check("changed");
    // Counted from the steps above, eleven items differ: the ideas new, edited, gone, back and
    // in_q, both chats, project q, the link and the two shares. The reverted idea is not among
    // them although it was written to.
    EXPECT_GE(changed, 10u);
    const auto by_hand = decided_by_hand(m.db, key);
    EXPECT_EQ(by_hand.count(sync_item_id(key, "memory", "reverted")), 0u);
    EXPECT_EQ(by_hand.count(sync_item_id(key, "memory", "same")), 0u);
    // Its last_active_at changed without leaving a mark, so the chat is found only by comparing
    // its content with the recorded hash. Looking at marked records alone would miss it.
    EXPECT_EQ(by_hand.at(sync_item_id(key, "chat", "s1")), std::pair(false, false));
    EXPECT_EQ(by_hand.at(sync_item_id(key, "memory", "in_q")), std::pair(true, true));
    EXPECT_EQ(by_hand.at(sync_item_id(key, "memory", "gone")), std::pair(true, false));

    // Without state rows nothing is known to be in the cloud. Live records all go out again, while
    // withheld and deleted ones give nothing, since there is no hash to withdraw.
    ASSERT_TRUE(clear_sync_state(m.db).ok());
    EXPECT_GT(check("sync state forgotten"), 0u);
}

// The count reads the store on several connections; a failing read ends it
// with the error the collection gives, whichever connection met it.
TEST_F(SyncItemsTest, CountFailsAsTheCollectionDoesOnAnUnreadableRecord) {
    const int64_t p = project(m, "p");
    for (int i = 0; i < 12; ++i) {
        std::string id = "m";
        id += std::to_string(i);
        idea(m, id, "idea", p);
    }
    // Text that is not UTF-8: in an idea read beside the caller, in a project read by it.
    const char* breakers[] = {
        "UPDATE memories SET body = CAST(x'ff' AS TEXT) WHERE id = 'm7'",
        "UPDATE projects SET name = CAST(x'c3' AS TEXT)",
    };
    for (const char* breaker : breakers) {
        ASSERT_TRUE(m.db.exec(breaker).ok());
        // The collection's error serves as the expected one. The spread forms must give the same
        // text and not merely fail, whichever part came upon the record first.
        auto collected = collect_outgoing(m.db, key);
        ASSERT_FALSE(collected.ok()) << breaker;
        for (const sync_detail::CountSpread how : {sync_detail::CountSpread{3, 1}, sync_detail::CountSpread{0, 1}}) {
            auto counted = sync_detail::count_outgoing_spread(m.db, key, how);
            ASSERT_FALSE(counted.ok()) << breaker;
            EXPECT_EQ(counted.error().full_form(), collected.error().full_form()) << breaker;
            auto spread = sync_detail::collect_outgoing_spread(m.db, key, how);
            ASSERT_FALSE(spread.ok()) << breaker;
            EXPECT_EQ(spread.error().full_form(), collected.error().full_form()) << breaker;
        }
        // Repairs both columns, so that the second round can only fail on the project and not on
        // the idea broken in the first.
        ASSERT_TRUE(m.db.exec("UPDATE memories SET body = 'b'; UPDATE projects SET name = 'p'").ok());
    }
}

// A state row whose id or hash is not in the form this machine writes (here an
// upper-case hash) is compared as the text it is, as the collection does.
TEST_F(SyncItemsTest, CountComparesStateRowsOfAnotherFormAsText) {
    const int64_t p = project(m, "p");
    for (const char* id : {"a", "b", "c"}) idea(m, id, id, p);
    record_all();
    // The upper-case hash has the same digits but is another text, so this one idea counts as
    // changed. A count that turned hashes into numbers before comparing would find them equal and
    // give 0 where the collection sends 1.
    ASSERT_TRUE(m.db.execute("UPDATE sync_state SET hash = upper(hash) WHERE natkey = 'b'").ok());
    ASSERT_EQ(outgoing().size(), 1u);
    for (const sync_detail::CountSpread how : {sync_detail::CountSpread{3, 1}, sync_detail::CountSpread{0, 1}}) {
        auto counted = sync_detail::count_outgoing_spread(m.db, key, how);
        ASSERT_TRUE(counted.ok()) << counted.error().full_form();
        EXPECT_EQ(*counted, 1u) << how.most_parts << " parts";
    }
}

// Two roots that give one natural key are one item; that must not hide a
// record that vanished beside them.
TEST_F(SyncItemsTest, VanishedRecordGoesOutBesideTwoRootsOfOneItem) {
    project(m, "x");
    // The second row has the root "~/x" literally, which gives the same natural key as the first
    // project. There are now three records in the store and two state rows. Once the idea is
    // deleted, both numbers are two, so comparing the numbers alone would suggest that nothing had
    // disappeared.
    ASSERT_TRUE(m.db.execute("INSERT INTO projects (root, name, created_at) VALUES ('~/x', 'x', 't')").ok());
    idea(m, "gone", "gone");
    record_all();
    ASSERT_TRUE(outgoing().empty());
    ASSERT_TRUE(m.db.execute("DELETE FROM memories WHERE id = 'gone'").ok());
    const auto out = outgoing();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].natural_key, "gone");
    EXPECT_TRUE(out[0].deleted);
}

TEST_F(SyncItemsTest, MakingAProjectPrivateWithdrawsEverythingOfItAndSharingSendsItBack) {
    const int64_t p = project(m, "p");
    const int64_t other = project(m, "other");
    idea(m, "m1", "one", p);
    ASSERT_TRUE(m.db.execute("INSERT INTO project_links (a, b, created_at) VALUES (?1, ?2, 't')", p, other).ok());
    ASSERT_TRUE(m.db.execute("INSERT INTO memory_shares VALUES ('m1', ?1, 't')", other).ok());
    record_all();
    ASSERT_TRUE(m.db.execute("UPDATE projects SET private = 1 WHERE id = ?1", p).ok());
    auto out = outgoing();
    std::set<std::string> kinds;
    for (const auto& o : out) {
        const Envelope e = opened(o);
        // Each item leaves as a withdrawal: deleted for the cloud, with keep_local telling other
        // machines to keep what they have, and without any data.
        EXPECT_TRUE(e.deleted && e.keep_local && !e.data) << o.kind << " leaves as a live item";
        EXPECT_TRUE(o.deleted);
        kinds.insert(o.kind);
    }
    // Four of the five synced items leave. Project "other" is not private and stays as it is,
    // though the link and the share pointing to it go.
    EXPECT_EQ(kinds, (std::set<std::string>{"project", "memory", "link", "share"}));
    // These items carry no hash, so recording them leaves rows without one. Withheld records with
    // such rows send nothing, which the next line checks.
    for (const auto& o : out)
        ASSERT_TRUE(record_synced(m.db, o.id, SyncedInfo{o.kind, o.natural_key, o.local_ref, o.hash, o.changed_at}, 2).ok());
    ASSERT_TRUE(outgoing().empty());
    // The records are live again while their rows have no hash, so the same four items go out with
    // full data although their content did not change.
    ASSERT_TRUE(m.db.execute("UPDATE projects SET private = 0 WHERE id = ?1", p).ok());
    out = outgoing();
    EXPECT_EQ(out.size(), 4u);
    for (const auto& o : out) EXPECT_TRUE(opened(o).data.has_value());
}

TEST_F(SyncItemsTest, OutgoingListPutsKindsInOrder) {
    for (int i = 0; i < 5; ++i) {
        const int64_t p = project(m, std::string("p").append(std::to_string(i)));
        // Projects and ideas are created in turn, so a list in order of creation would fail the
        // check. The order among items of one kind is left open.
        idea(m, std::string("m").append(std::to_string(i)), "x", p);
    }
    auto out = outgoing();
    ASSERT_EQ(out.size(), 10u);
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end(),
                               [](const auto& a, const auto& b) { return kind_order_less(a.kind, b.kind); }));
}

TEST_F(SyncItemsTest, LocalChangeTimeIsTheMarkFlooredAboveTheCloudsVersion) {
    ASSERT_TRUE(m.db.exec("INSERT INTO sync_dirty VALUES ('memory', 'm1', 1000)").ok());
    // The cloud's version is from 5000 and the mark from 1000, so the result is lifted to 5001. A
    // local edit then counts as newer than the version it was made on, even if the clock of the
    // machine that wrote that version ran ahead. Without a row the mark is used as it is.
    StateRow row{"memory", "m1", "m1", "h", 5000};
    EXPECT_EQ(local_change_time(m.db, "memory", "m1", &row).value(), 5001);
    EXPECT_EQ(local_change_time(m.db, "memory", "m1", nullptr).value(), 1000);
    const int64_t before = now_unix_ms();
    // Without a mark the current time is used, and the same floor applies to it: a row dated
    // 100000 ms ahead gives a time one millisecond later than that row.
    EXPECT_GE(local_change_time(m.db, "memory", "none", nullptr).value(), before);
    StateRow future{"memory", "none", "none", "h", before + 100000};
    EXPECT_EQ(local_change_time(m.db, "memory", "none", &future).value(), before + 100001);
}

TEST_F(SyncItemsTest, RecordSyncedClearsOnlyTheMarkItCovers) {
    ASSERT_TRUE(m.db.exec("INSERT INTO sync_dirty VALUES ('memory', 'm1', 1000)").ok());
    // The mark is from 1000 and the synced time is 999, so the edit came after what was sent and
    // must go out with the next sync.
    ASSERT_TRUE(record_synced(m.db, "id1", SyncedInfo{"memory", "m1", "m1", "h", 999}, 4).ok());
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM sync_dirty"), 1) << "an edit after the synced time stays marked";
    // A synced time equal to the mark covers it. The second record also shows how a deletion is
    // stored: the hash becomes NULL, and with no rev given the earlier 4 remains.
    ASSERT_TRUE(record_synced(m.db, "id1", SyncedInfo{"memory", "m1", "m1", std::nullopt, 1000}, std::nullopt).ok());
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM sync_dirty"), 0);
    EXPECT_EQ(count(m, "SELECT rev FROM sync_state"), 4) << "a missing rev keeps the stored one";
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM sync_state WHERE hash IS NULL AND ts = 1000"), 1);
}

TEST_F(SyncItemsTest, ClearSyncStateForgetsProgressButKeepsMarksAndAccount) {
    for (const char* k : {"cloud.cursor", "cloud.last_sync", "cloud.last_report", "cloud.last_error", "cloud.enabled"})
        ASSERT_TRUE(set_setting(m.db, k, "x").ok());
    ASSERT_TRUE(record_synced(m.db, "id1", SyncedInfo{"memory", "m1", "m1", "h", 1}, 1).ok());
    idea(m, "m2", "two");
    ASSERT_TRUE(clear_sync_state(m.db).ok());
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM sync_state"), 0);
    // Of the five settings written above, the four that describe progress are gone and
    // cloud.enabled is left.
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM settings WHERE key LIKE 'cloud.%'"), 1);
    // The mark that writing m2 left behind. It has to stay, as it holds the time of the local
    // change.
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM sync_dirty"), 1);
}

// ---------------------------------------------------------------------------
// Wire records

TEST_F(SyncItemsTest, WireReadersAcceptObjectsAndArraysAndRefuseWhatDoesNotMatch) {
    struct Case {
        const char* text;
        bool ok;
        const char* message;
    };
    // Objects may carry unknown fields such as size, while arrays are read by position and may
    // stop early only where the rest is optional. Five elements make an item, three do not, and a
    // page takes at most two. Numbers must be whole: 5.0 and "5" are refused, and so is a rev of
    // twenty nines, which does not fit into 64 bits.
    const Case pages[] = {
        {R"({"items":[]})", true, ""},
        {R"({"items":[{"id":"a","rev":1,"ts":2,"deleted":false,"size":9}],"more":true})", true, ""},
        {R"([[["a",1,2,"dev",true]]])", true, ""},
        {R"({})", false, "missing field `items`"},
        {R"({"items":[{"id":"a","rev":5.0,"ts":2,"deleted":false}]})", false, "invalid type: floating point"},
        {R"({"items":[{"id":"a","rev":"5","ts":2,"deleted":false}]})", false, "invalid type: string"},
        {R"({"items":[{"id":"a","rev":99999999999999999999,"ts":2,"deleted":false}]})", false, ""},
        {R"({"items":[],"items":[]})", false, "duplicate field `items`"},
        {R"([[],true,1])", false, "struct PullPage with 2 elements"},
        {R"([[["a",1,2]]])", false, "struct RemoteItem with 6 elements"},
        {R"("x")", false, "struct PullPage"},
    };
    for (const Case& c : pages) {
        // Duplicate fields have to be caught while the text is parsed, because a json object holds
        // each key once and no longer shows that there were two.
        auto parsed = sync_detail::parse_strict(c.text);
        // A parse error is passed on as the result, so cases refused by the parser and cases
        // refused by the reader are checked the same way.
        Result<PullPage> page = parsed.ok() ? read_pull_page(parsed.value()) : Result<PullPage>(parsed.error());
        EXPECT_EQ(page.ok(), c.ok) << c.text;
        if (!page.ok()) {
            EXPECT_THAT(page.error().full_form(), ::testing::HasSubstr(c.message)) << c.text;
        }
    }
    auto item = read_pull_page(json::parse(R"({"items":[{"id":"a","rev":1,"ts":2,"deleted":true}]})"));
    ASSERT_TRUE(item.ok());
    // The optional fields have defaults: device and payload are empty, and more is false, which
    // ends the paging.
    EXPECT_EQ(item->items[0].device, "");
    EXPECT_EQ(item->items[0].payload, "");
    EXPECT_FALSE(item->more);

    // Both lists are required, even when one of them has nothing in it.
    EXPECT_FALSE(read_push_result(json::parse(R"({"accepted":[]})")).ok());
    EXPECT_TRUE(read_push_result(json::parse(R"({"accepted":[["a",3]],"rejected":[]})")).ok());
}

TEST_F(SyncItemsTest, ReportWritesLastProblemOnlyWhenThereIsOne) {
    Report r;
    r.pulled = 3;
    r.pushed = 2;
    r.at = "2025-01-01T00:00:00Z";
    EXPECT_EQ(write_report(r),
              R"({"pulled":3,"pushed":2,"conflicts":0,"kept_local":0,"errors":0,"at":"2025-01-01T00:00:00Z"})");
    // The fields are written in a fixed order and not sorted: last_problem stands between errors
    // and at, and is left out entirely when there is none.
    r.last_problem = "link: link to itself";
    EXPECT_EQ(write_report(r), R"({"pulled":3,"pushed":2,"conflicts":0,"kept_local":0,"errors":0,)"
                               R"("last_problem":"link: link to itself","at":"2025-01-01T00:00:00Z"})");
    auto back = read_report(json::parse(write_report(r)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->last_problem, r.last_problem);
    // at is required when reading, while an absent last_problem simply reads as no problem.
    EXPECT_FALSE(read_report(json::parse(R"({"pulled":0,"pushed":0,"conflicts":0,"kept_local":0,"errors":0})")).ok());
    auto none = read_report(json::parse(R"({"pulled":0,"pushed":0,"conflicts":0,"kept_local":0,"errors":0,"at":"x"})"));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->last_problem);
}

// ---------------------------------------------------------------------------
// Applying pulled items

TEST_F(SyncItemsTest, EmptyPullChangesNothing) {
    Report r = apply({});
    // Compares the whole text of the report, so at must also be left as in a new Report.
    EXPECT_EQ(write_report(r), write_report(Report{}));
}

// Each decision row in both modes: whether the pulled version lands, and what
// is counted.
TEST_F(SyncItemsTest, ApplyDecisionTable) {
    // One row of the decision. pulled_ts_offset is added to the local change time, so 0 is a tie
    // and -1 is just older.
    struct Case {
        const char* name;
        bool local_changed;  // edited here since the last sync
        int64_t pulled_ts_offset;  // against the local change time
        ApplyMode mode;
        bool written;
        uint64_t conflicts, kept_local;
    };
    const Case cases[] = {
        {"unchanged here: written without comparing", false, -100000, ApplyMode::pulled, true, 0, 0},
        {"changed here, pulled same time: pulled wins", true, 0, ApplyMode::pulled, true, 1, 0},
        {"changed here, pulled older: local kept", true, -1, ApplyMode::pulled, false, 0, 1},
        {"refused push: written without comparing", true, -100000, ApplyMode::refused, true, 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = std::string("c").append(std::to_string(n++));
        idea(m, id, "original");
        auto o = outgoing();
        // Ideas of earlier cases may be in the list as well, so only this case's own item is
        // recorded, as synced at 5000.
        for (const auto& x : o) {
            if (x.natural_key == id) {
                ASSERT_TRUE(record_synced(m.db, x.id, SyncedInfo{x.kind, x.natural_key, x.local_ref, x.hash, 5000}, 1).ok());
            }
        }
        // Recording at 5000 does not clear a mark with a later time, so the mark left by creating
        // the idea is removed by hand. Otherwise the idea would count as changed here.
        ASSERT_TRUE(m.db.execute("DELETE FROM sync_dirty WHERE ref = ?1", id).ok());
        int64_t t = 5001;
        if (c.local_changed) {
            ASSERT_TRUE(m.db.execute("UPDATE memories SET name = 'local' WHERE id = ?1", id).ok());
            // Gives the edit a fixed time, so that the offsets are exact: 0 gives a pulled version
            // from 9000, which wins the tie and counts as a conflict, and -1 gives 8999, which
            // loses and counts as kept_local.
            ASSERT_TRUE(m.db.execute("UPDATE sync_dirty SET at = 9000 WHERE ref = ?1", id).ok());
            t = 9000;
        }
        const std::string before = *name_of(id);
        // In refused mode the version from 9000 - 100000 = -91000 still lands over a local edit
        // and counts no conflict. The cloud has already turned the local version down, so times
        // are not compared again.
        Report r = apply({remote(memory_env(id, "remote"), 10, t + c.pulled_ts_offset)}, c.mode);
        EXPECT_EQ(*name_of(id), c.written ? "remote" : before) << c.name;
        EXPECT_EQ(r.conflicts, c.conflicts) << c.name;
        EXPECT_EQ(r.kept_local, c.kept_local) << c.name;
        EXPECT_EQ(r.pulled, c.written ? 1u : 0u) << c.name;
    }
}

TEST_F(SyncItemsTest, PulledVersionEqualToLocalIsOnlyRecorded) {
    idea(m, "m1", "same");
    auto s = snap();
    const SyncItem* it = find(s, "memory", "m1");
    Envelope env{"memory", "m1", json::parse(it->data_json), false, false};
    // The content is the same on both sides, so nothing is written to the idea and pulled stays 0.
    // The rev and the hash are still recorded; without them the idea would go out at the next
    // sync.
    Report r = apply({remote(env, 7, 123)});
    EXPECT_EQ(r.pulled, 0u);
    EXPECT_EQ(count(m, "SELECT rev FROM sync_state"), 7);
    EXPECT_EQ(text(m, "SELECT hash FROM sync_state WHERE natkey = ?1", "m1"), it->hash);
}

TEST_F(SyncItemsTest, PulledDeletionOfANeverSeenRecordIsOnlyRecorded) {
    Report r = apply({remote(Envelope{"memory", "zz", std::nullopt, true, false}, 3, 1)});
    EXPECT_EQ(r.pulled, 0u);
    // The row has neither a hash nor a local record. It notes that the cloud holds a deletion
    // under this id.
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM sync_state WHERE hash IS NULL AND local_ref = ''"), 1);
}

// After a sign-out and sign-in (or a key reset) there is no state row, and an
// unchanged local record has no mark: the newer pulled version must win.
TEST_F(SyncItemsTest, UnmarkedRecordWithoutStateRowLosesToThePulledVersion) {
    idea(m, "m1", "old here");
    // With neither mark nor row, local_change_time answers with the current time, which would beat
    // the pulled 1000. Such a record must not be treated as just edited. The pulled version wins,
    // and the overwritten content counts as a conflict.
    ASSERT_TRUE(m.db.exec("DELETE FROM sync_dirty").ok());
    Report r = apply({remote(memory_env("m1", "newer elsewhere"), 4, 1000)});
    EXPECT_EQ(*name_of("m1"), "newer elsewhere");
    EXPECT_EQ(r.conflicts, 1u);
    EXPECT_TRUE(outgoing().empty()) << "the pulled version is not pushed back";
}

TEST_F(SyncItemsTest, ItemsAreAppliedProjectsFirstThenByRev) {
    json chat = {{"first_prompt", nullptr}, {"last_active_at", nullptr}, {"project", "~/p"},
                 {"started_at", "t"},       {"title", "chat"}};
    json proj = {{"name", "P"}, {"root", "~/p"}, {"topics", json::array()}};
    Envelope mem = memory_env("m1", "first", "~/p");
    Envelope mem2 = memory_env("m1", "second", "~/p");
    // The list comes in with revs 9, 2, 3 and 8. The project goes first despite its rev 8, since
    // the chat and the ideas refer to it. Then rev 3 writes "first" and rev 9 writes "second",
    // which is the name that has to remain.
    std::vector<RemoteItem> items = {remote(mem2, 9, 1), remote(Envelope{"chat", "s1", chat, false, false}, 2, 1),
                                     remote(mem, 3, 1), remote(Envelope{"project", "~/p", proj, false, false}, 8, 1)};
    Report r = apply(std::move(items));
    EXPECT_EQ(r.errors, 0u) << r.last_problem.value_or("");
    EXPECT_EQ(*name_of("m1"), "second");
    EXPECT_EQ(text(m, "SELECT name FROM projects WHERE root = ?1", (home / "p").string()), "P");
}

TEST_F(SyncItemsTest, FailedItemIsRolledBackAndCountedWithItsKind) {
    json link = {{"a", "~/same"}, {"b", "~/same"}};
    // The link joins a project to itself and is refused only after its project has been created,
    // so undoing the item must take the project away too. The idea behind it is still applied, and
    // the payload "!!" cannot be opened and makes the second error.
    std::vector<RemoteItem> items = {remote(Envelope{"link", "~/same\n~/same", link, false, false}, 1, 1),
                                     remote(memory_env("m1", "ok"), 2, 1)};
    items.push_back(RemoteItem{"bad", 3, 1, "", false, "!!"});
    Report r = apply(std::move(items));
    EXPECT_EQ(r.errors, 2u);
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM projects"), 0) << "the link's projects went with its savepoint";
    EXPECT_EQ(*name_of("m1"), "ok");
    // Applied alone, because last_problem holds one text and the unreadable item of the first call
    // came after the link.
    Report one = apply({remote(Envelope{"link", "~/same\n~/same", link, false, false}, 4, 1)});
    EXPECT_EQ(one.last_problem, "link: link to itself");
}

// The wire's deleted flag is not authenticated: only the sealed envelope's counts.
TEST_F(SyncItemsTest, WireDeletedFlagNeverDrivesADeletion) {
    idea(m, "m1", "keep");
    RemoteItem r = remote(memory_env("m1", "keep"), 5, 1);
    r.deleted = true;
    apply({r});
    EXPECT_EQ(text(m, "SELECT status FROM memories WHERE id = ?1", "m1"), "new");
}

TEST_F(SyncItemsTest, FailingRecordLeavesNothingOfTheCall) {
    // The trigger refuses the state row of the third item. An item that cannot be applied is
    // skipped and counted, but one that cannot be recorded ends the call. The two ideas before it
    // are undone as well, and the transaction must not stay open.
    ASSERT_TRUE(m.db.exec("CREATE TRIGGER no_third BEFORE INSERT ON sync_state WHEN new.rev = 3 "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                    .ok());
    std::vector<RemoteItem> items = {remote(memory_env("m1", "a"), 1, 1), remote(memory_env("m2", "b"), 2, 1),
                                     remote(memory_env("m3", "c"), 3, 1)};
    Report r;
    EXPECT_FALSE(apply_pulled_items(m.db, key, std::move(items), ApplyMode::pulled, r).ok());
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM memories"), 0);
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM sync_state"), 0);
    EXPECT_FALSE(m.db.in_transaction());
}

// ---------------------------------------------------------------------------
// Writing one item

TEST_F(SyncItemsTest, ProjectItemCreatesAndNamesAndDeletionOnlyEverMakesPrivate) {
    json d = {{"name", "Nice"}, {"topics", {"b", "a"}}};
    auto ref = apply_item(m.db, Envelope{"project", "~/new/folder", d, false, false});
    ASSERT_TRUE(ref.ok()) << ref.error().full_form();
    // For a project the returned reference is its row id as text.
    auto p = get_project(m.db, std::stoll(*ref));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->root, (home / "new/folder").string());
    EXPECT_EQ(p->name, "Nice");
    EXPECT_THAT(p->topics, ::testing::ElementsAre("a", "b"));
    // A deletion without keep_local does nothing to a project: it is neither removed nor made
    // private, so its ideas stay as they are.
    ASSERT_TRUE(apply_item(m.db, Envelope{"project", "~/new/folder", std::nullopt, true, false}).ok());
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM projects WHERE private = 0"), 1) << "never deleted, never private";
    // The second withdrawal finds the project already private and must not log the event again.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(apply_item(m.db, Envelope{"project", "~/new/folder", std::nullopt, true, true}).ok());
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM projects WHERE private = 1"), 1);
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM events WHERE kind = 'made_private'"), 1);
}

TEST_F(SyncItemsTest, KeepLocalWithdrawalDeletesNothing) {
    const int64_t p = project(m, "p");
    idea(m, "m1", "stays", p);
    for (const char* kind : {"memory", "chat", "link", "share"}) {
        // "m1" is not a proper key for a link or a share, which does not matter: with keep_local
        // set, these kinds are accepted and left alone.
        auto ref = apply_item(m.db, Envelope{kind, "m1", std::nullopt, true, true});
        ASSERT_TRUE(ref.ok());
    }
    EXPECT_EQ(text(m, "SELECT status FROM memories WHERE id = ?1", "m1"), "new");
}

TEST_F(SyncItemsTest, IdeaIsArchivedByTheFirstDeletionAndDeletedByTheSecond) {
    idea(m, "m1", "x");
    idea(m, "m2", "hidden");
    // An archived idea would be deleted by the next deletion, but one with a hidden_status is
    // spared, even when the deletion arrives twice.
    ASSERT_TRUE(m.db.exec("UPDATE memories SET status = 'archived', hidden_status = 'new' WHERE id = 'm2'").ok());
    const Envelope del{"memory", "m1", std::nullopt, true, false};
    ASSERT_TRUE(apply_item(m.db, del).ok());
    EXPECT_EQ(text(m, "SELECT status FROM memories WHERE id = ?1", "m1"), "archived");
    // Applying the same deletion again takes the idea from archived to gone, so one deletion from
    // elsewhere can still be undone here. Each step logs its own event.
    ASSERT_TRUE(apply_item(m.db, del).ok());
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM memories WHERE id = 'm1'"), 0);
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM events WHERE memory_id = 'm1' AND kind IN ('archived','deleted')"), 2);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(apply_item(m.db, Envelope{"memory", "m2", std::nullopt, true, false}).ok());
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM memories WHERE id = 'm2' AND hidden_status = 'new'"), 1);
}

TEST_F(SyncItemsTest, ChatWithALocalTranscriptGetsOnlyAMissingTitle) {
    const int64_t p = project(m, "p");
    ASSERT_TRUE(m.db.execute("INSERT INTO sessions (id, project_id, started_at, transcript_path) "
                             "VALUES ('s1', ?1, 'local', '/t.jsonl')", p).ok());
    json d = {{"first_prompt", "fp"}, {"last_active_at", nullptr}, {"project", "~/other"},
                 {"started_at", "remote"}, {"title", "T"}};
    // The chat's transcript is on this machine, so the local row is the better source. Its
    // started_at stays "local" although the item says "remote", and only the title, which was not
    // set, is filled in.
    ASSERT_TRUE(apply_item(m.db, Envelope{"chat", "s1", d, false, false}).ok());
    EXPECT_EQ(text(m, "SELECT started_at || '|' || title FROM sessions WHERE id = ?1", "s1"), "local|T");
    ASSERT_TRUE(apply_item(m.db, Envelope{"chat", "s1", std::nullopt, true, false}).ok());
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM sessions"), 1) << "a chat with a transcript is never deleted";
    // Without a transcript the row comes from the pulled item alone, so a later deletion may
    // remove it.
    ASSERT_TRUE(apply_item(m.db, Envelope{"chat", "s2", d, false, false}).ok());
    ASSERT_TRUE(apply_item(m.db, Envelope{"chat", "s2", std::nullopt, true, false}).ok());
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM sessions WHERE id = 's2'"), 0);
}

TEST_F(SyncItemsTest, ImportedTwinsMergeUnderTheSmallerId) {
    const int64_t p = project(m, "p");
    idea(m, "m2", "twin", p, "import", "/x/memory/a_b.md");
    Envelope env = memory_env("m1", "twin", "~/p");
    (*env.data)["author"] = "import";
    (*env.data)["source"] = "a_b.md";
    // The same file imported into the same project on two machines gives two ids for one idea. The
    // local m2 takes the smaller id m1, and its full source path is kept, since the item only
    // brings the file name.
    auto ref = apply_item(m.db, env);
    ASSERT_TRUE(ref.ok()) << ref.error().full_form();
    EXPECT_EQ(*ref, "m1");
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM memories"), 1);
    EXPECT_EQ(text(m, "SELECT source_path FROM memories WHERE id = ?1", "m1"), "/x/memory/a_b.md");
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM events WHERE kind = 'merged'"), 1);

    Envelope bigger = env;
    bigger.key = "m9";
    // Here the pulled id is the larger one, so the local m1 stays and is returned. Because the
    // smaller id wins from either side, both machines end up with the same one.
    ASSERT_EQ(*apply_item(m.db, bigger), "m1") << "the local, smaller id is kept";
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM memories"), 1);
}

// '_' and '%' in a file name are ordinary characters: a LIKE pattern would have
// matched aXb.md and renamed the wrong idea.
TEST_F(SyncItemsTest, MergeComparesTheFileNameExactly) {
    const int64_t p = project(m, "p");
    idea(m, "m2", "other", p, "import", "/x/memory/aXb.md");
    // Differs from a_b.md only in case. SQLite's LIKE ignores case for ASCII letters, so a pattern
    // would have matched this one too.
    idea(m, "m3", "other", p, "import", "/x/memory/A_B.md");
    Envelope env = memory_env("m1", "twin", "~/p");
    (*env.data)["author"] = "import";
    (*env.data)["source"] = "a_b.md";
    ASSERT_TRUE(apply_item(m.db, env).ok());
    // The two local ideas and the pulled one, each on its own.
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM memories"), 3);
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM events WHERE kind = 'merged'"), 0);
}

TEST_F(SyncItemsTest, ShareFollowsAMergedIdeaAndRefusesAMissingOne) {
    project(m, "t");
    json d = {{"memory", "gone"}, {"project", "~/t"}};
    auto missing = apply_item(m.db, Envelope{"share", "gone\n~/t", d, false, false});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full_form(), "shared memory gone not here");
    idea(m, "local", "x");
    // Stands for an earlier merge: the cloud knows the idea as "remote", while here it is stored
    // as "local". The share names the cloud's id, so it has to be looked up through this row.
    ASSERT_TRUE(record_synced(m.db, "i", SyncedInfo{"memory", "remote", "local", std::nullopt, 1}, 1).ok());
    d["memory"] = "remote";
    auto ref = apply_item(m.db, Envelope{"share", "remote\n~/t", d, false, false});
    ASSERT_TRUE(ref.ok());
    // The reference begins with the id the idea has here, not with the one in the item.
    EXPECT_EQ(ref->substr(0, 6), "local:");
}

TEST_F(SyncItemsTest, WriteErrorsNameWhatIsMissing) {
    Envelope env = memory_env("m1", "x");
    env.data->erase("status");
    EXPECT_EQ(apply_item(m.db, env).error().full_form(), "item without status");
    // The idea must not be left half written when one of its fields is absent.
    EXPECT_EQ(count(m, "SELECT COUNT(*) FROM memories"), 0);
    EXPECT_EQ(apply_item(m.db, Envelope{"thing", "k", json::object(), false, false}).error().full_form(),
              "unknown item kind thing");
    // The same unknown kind that is refused with data passes as a withdrawal, which leaves local
    // records alone and answers with the natural key.
    EXPECT_EQ(*apply_item(m.db, Envelope{"thing", "k", std::nullopt, true, true}), "k");
    // An item that is not deleted must carry data. Without this check there would be nothing to
    // write the idea from.
    EXPECT_EQ(apply_item(m.db, Envelope{"memory", "k", std::nullopt, false, false}).error().full_form(),
              "item without data");
}

}  // namespace
}  // namespace noverra::test
