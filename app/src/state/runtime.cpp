#include "state/runtime.hpp"

namespace noverra::app {

ThreadPool::ThreadPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> job) {
    {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(job));
        if (idle_ < queue_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
    }
    cv_.notify_one();
}

void ThreadPool::work() {
    std::unique_lock lk(mu_);
    for (;;) {
        ++idle_;
        cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, and nothing left to run
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        try {
            job();
        } catch (...) {
            // Jobs answer their own failures; one that throws anyway must not end the process.
        }
        lk.lock();
    }
}

}  // namespace noverra::app
