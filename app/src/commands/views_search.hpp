// The search of the Ideas screen reads the active ideas on a second connection
// while the full-text query runs on the shared one.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "noverra/db.hpp"
#include "noverra/themes.hpp"
#include "state/state.hpp"

namespace noverra::app {

// The active ideas as the ranking reads them: row numbers in listing order, and
// their word sets.
struct ListedWords {
    std::vector<int64_t> seqs;
    SearchWords words;
};
Result<ListedWords> read_listed_words(Database& db);

// Mnem's reader, opened on first use on the shared connection's file; null when
// the store has no file or the reader cannot be opened (the search then reads
// on the shared connection alone). Call with Mnem's lock held.
Database* search_reader(Mnem& mnem);

// read_listed_words on the reader, on a thread of its own. Its snapshot is taken
// by `start`, before the caller's own; `finish` reads the reader's data version
// again once the caller's snapshot is taken, and hands the result over only when
// no commit came between the two snapshots: then both saw the same store.
//
// The texts are read in parts of about `part_bytes`, and each part is cut into
// words as soon as it is read, by two helper threads and, from `finish` on, by
// the caller: the cut ends soon after the read.
class ListedAhead {
public:
    static constexpr size_t PART_BYTES = 128 * 1024;

    explicit ListedAhead(Database& reader, size_t part_bytes = PART_BYTES)
        : reader_(reader), part_bytes_(part_bytes) {}
    ListedAhead(const ListedAhead&) = delete;
    ListedAhead& operator=(const ListedAhead&) = delete;
    ~ListedAhead() { stop(); }

    // Takes the reader's snapshot and starts reading; false when it cannot.
    bool start();
    // Ends the read early, its result unwanted.
    void stop();
    // The result when it is good for the caller's snapshot, taken since `start`;
    // none when the read failed or the store changed between the snapshots.
    // Throws what the reading or a cutting thread threw.
    std::optional<ListedWords> finish();

    // The parts read and their cutting, shared with the helpers, which may
    // outlive the search.
    struct Parts;

private:
    void end();

    Database& reader_;
    const size_t part_bytes_;
    std::shared_ptr<Parts> parts_;
    std::thread worker_;
    int64_t version_ = 0;
    std::optional<Result<ListedIdeaPlaces>> result_;
    std::exception_ptr failure_;
};

}  // namespace noverra::app
