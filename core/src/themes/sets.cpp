// The word sets of up to 5,000 ideas, built on every call of the ranking.
//
// Most of a call is spent cutting the ideas' text into words, and every word of
// every idea counts towards the weights, so the text cannot be skipped. Runs of
// ideas are cut on a few threads instead, each into a vocabulary of its own;
// the vocabularies are then joined in run order, which hands out word ids in
// the order of first sight, exactly as one pass over the whole list does.
//
// On a busy machine a new thread may wait long for a core. The calling thread
// therefore takes every run no helper has begun, and a helper that starts late
// finds nothing left and ends: the call never waits for a thread that has not
// started working.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "themes/tokens.hpp"

namespace noverra::words {

namespace {

// Below this much text a thread costs more than it saves.
constexpr size_t MIN_BYTES_PER_THREAD = 64 * 1024;
constexpr unsigned MOST_THREADS = 4;

size_t idea_bytes(const IdeaText& m) {
    return m.name.size() + m.description.size() + m.body.size() + (m.topic ? m.topic->size() : 0) + 4;
}

// The ideas of one run, cut into a vocabulary of their own.
struct Run {
    size_t first = 0, last = 0;  // positions in the list
    size_t bytes = 0;            // of text
    WeightedSets part;
    std::exception_ptr failure;
};

void cut_run(Run& run, const std::vector<IdeaText>& ideas) {
    try {
        cut_ideas(run.part, ideas, run.first, run.last, run.bytes);
    } catch (...) {
        run.failure = std::current_exception();
    }
}

// Runs of about equal text, in list order.
std::vector<Run> plan_runs(const std::vector<IdeaText>& ideas, unsigned threads) {
    const size_t total = text_bytes(ideas);
    size_t count = std::min<size_t>(threads, std::max<size_t>(total / MIN_BYTES_PER_THREAD, 1));
    std::vector<Run> runs(count);
    size_t p = 0, seen = 0;
    for (size_t r = 0; r < count; ++r) {
        runs[r].first = p;
        const size_t goal = total * (r + 1) / count;
        const size_t before = seen;
        while (p < ideas.size() && (r + 1 == count || seen < goal)) seen += idea_bytes(ideas[p++]);
        runs[r].last = p;
        runs[r].bytes = seen - before;
    }
    return runs;
}

// Appends the sets of `part` to `ws`, its word ids turned into those of ws.vocab.
void join(WeightedSets& ws, const WeightedSets& part) {
    std::vector<uint32_t> id_here(part.vocab.size());
    for (uint32_t id = 0; id < id_here.size(); ++id) id_here[id] = ws.vocab.adopt(part.vocab, id);
    const size_t base = ws.sets.ids.size();
    ws.sets.ids.reserve(base + part.sets.ids.size());
    for (uint32_t id : part.sets.ids) ws.sets.ids.push_back(id_here[id]);
    for (size_t i = 1; i < part.sets.start.size(); ++i)
        ws.sets.start.push_back(static_cast<uint32_t>(base + part.sets.start[i]));
}

}  // namespace

void cut_ideas(WeightedSets& part, const std::vector<IdeaText>& ideas, size_t first, size_t last, size_t bytes) {
    // Room enough that the array is not moved while it fills: a word takes
    // at least 4 bytes of text with its separator.
    part.sets.ids.reserve(bytes / 4);
    part.sets.start.reserve(last - first + 1);
    SetBuilder builder(part.vocab, part.sets);
    std::string scratch;
    for (size_t p = first; p < last; ++p) add_idea_words(builder, ideas[p], scratch);
}

size_t text_bytes(const std::vector<IdeaText>& ideas) {
    size_t total = 0;
    for (const IdeaText& m : ideas) total += idea_bytes(m);
    return total;
}

void join_listed(WeightedSets& ws, const std::vector<const WeightedSets*>& parts,
                 const std::vector<PartPlace>& listing) {
    constexpr uint32_t UNSEEN = UINT32_MAX;
    // A part's word ids turned into those of ws, given on first sight.
    std::vector<std::vector<uint32_t>> id_here(parts.size());
    for (size_t p = 0; p < parts.size(); ++p) id_here[p].assign(parts[p]->vocab.size(), UNSEEN);
    size_t total = 0;
    for (const PartPlace& at : listing) total += parts[at.part]->sets.count(at.at);
    ws.sets.ids.reserve(total);
    ws.sets.start.reserve(listing.size() + 1);
    for (const PartPlace& at : listing) {
        const WeightedSets& part = *parts[at.part];
        std::vector<uint32_t>& here = id_here[at.part];
        for (const uint32_t* t = part.sets.begin(at.at); t != part.sets.end(at.at); ++t) {
            uint32_t& id = here[*t];
            if (id == UNSEEN) id = ws.vocab.adopt(part.vocab, *t);
            ws.sets.ids.push_back(id);
        }
        ws.sets.start.push_back(static_cast<uint32_t>(ws.sets.ids.size()));
    }
    compute_weights(ws);
}

unsigned ranking_threads() {
    unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, MOST_THREADS);
}

void build_weighted_sets(WeightedSets& ws, const std::vector<IdeaText>& ideas, unsigned max_threads) {
    // Shared with the helpers, which may outlive the call: one that starts
    // after every run was taken reads nothing else.
    struct Work {
        std::vector<Run> runs;
        std::unique_ptr<std::atomic<bool>[]> taken;
        std::mutex mutex;
        std::condition_variable finished;
        size_t done = 0;
    };
    auto work = std::make_shared<Work>();
    work->runs = plan_runs(ideas, std::max(max_threads, 1u));
    const size_t count = work->runs.size();
    work->taken = std::make_unique<std::atomic<bool>[]>(count);
    for (size_t r = 0; r < count; ++r) work->taken[r] = false;
    // Cuts run r unless another thread took it first.
    auto take = [&ideas](Work& w, size_t r) {
        if (w.taken[r].exchange(true)) return;
        cut_run(w.runs[r], ideas);
        std::lock_guard<std::mutex> lock(w.mutex);
        if (++w.done == w.runs.size()) w.finished.notify_one();
    };
    for (size_t r = 1; r < count; ++r) {
        try {
            std::thread([work, r, take] { take(*work, r); }).detach();
        } catch (...) {
            break;  // no thread to be had: this thread cuts the rest
        }
    }
    for (size_t r = 0; r < count; ++r) take(*work, r);
    {
        std::unique_lock<std::mutex> lock(work->mutex);
        work->finished.wait(lock, [&] { return work->done == count; });
    }
    std::vector<Run>& runs = work->runs;
    for (const Run& run : runs)
        if (run.failure) std::rethrow_exception(run.failure);

    // The first run's words keep their ids; the others' are looked up or added in run order.
    ws.vocab = std::move(runs[0].part.vocab);
    ws.sets = std::move(runs[0].part.sets);
    for (size_t r = 1; r < runs.size(); ++r) join(ws, runs[r].part);
    compute_weights(ws);
}

}  // namespace noverra::words
