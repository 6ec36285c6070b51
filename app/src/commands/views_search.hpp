// The search of the Ideas screen reads the active ideas on a second connection
// while the full-text query runs on the shared one.
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <thread>

#include "noverra/db.hpp"
#include "noverra/themes.hpp"
#include "state/state.hpp"

namespace noverra::app {

// The active ideas as the ranking reads them: row numbers and texts in listing
// order, and their word sets.
struct ListedWords {
    ListedIdeaTexts listed;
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
class ListedAhead {
public:
    explicit ListedAhead(Database& reader) : reader_(reader) {}
    ListedAhead(const ListedAhead&) = delete;
    ListedAhead& operator=(const ListedAhead&) = delete;
    ~ListedAhead() { stop(); }

    // Takes the reader's snapshot and starts reading; false when it cannot.
    bool start();
    // Ends the read early, its result unwanted.
    void stop();
    // The result when it is good for the caller's snapshot, taken since `start`;
    // none when the read failed or the store changed between the snapshots.
    // Throws what the reading thread threw.
    std::optional<ListedWords> finish();

private:
    void end();

    Database& reader_;
    std::thread worker_;
    std::atomic<bool> stopped_{false};
    int64_t version_ = 0;
    std::optional<Result<ListedWords>> result_;
    std::exception_ptr failure_;
};

}  // namespace noverra::app
