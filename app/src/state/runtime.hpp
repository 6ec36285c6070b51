// The threads the interface commands run on: a few workers for the command tasks,
// and a pool for blocking work (own connections, Claude Code's command, the cloud)
// that grows while all of its threads are busy, so a slow job never holds up the
// tasks or another slow job.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace noverra::app {

class ThreadPool {
public:
    // Threads start on demand, at most `max_threads`.
    explicit ThreadPool(size_t max_threads);
    // Runs every job already posted, then joins the threads.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a job; a job must not throw (the frame catches what bodies throw).
    void post(std::function<void()> job);

private:
    void work();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    size_t max_threads_;
    bool stopping_ = false;
};

inline constexpr size_t TASK_WORKERS = 4;
inline constexpr size_t BLOCKING_THREADS_MAX = 64;

struct Runtime {
    // Declared first so that it goes last: a task being drained may still hand
    // its body to the blocking pool.
    ThreadPool blocking{BLOCKING_THREADS_MAX};
    ThreadPool tasks{TASK_WORKERS};
};

}  // namespace noverra::app
