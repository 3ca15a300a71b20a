#include "ThreadPool.h"

#include <algorithm>

namespace tovra::dispatch {
namespace {

// Work may block (waiting for a reply, sleeping); more workers keep others going.
constexpr size_t kMaxWorkers = 64;

}  // namespace

ThreadPool::~ThreadPool() {
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        tasks_.clear();
        workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& worker : workers) {
        // The process may end from inside a task; a worker cannot join itself.
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else
            worker.join();
    }
}

void ThreadPool::Submit(std::function<void()> work) {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    tasks_.push_back(std::move(work));
    if (idle_ < tasks_.size() && workers_.size() < kMaxWorkers)
        workers_.emplace_back([this] { Work(); });
    else
        wake_.notify_one();
}

void ThreadPool::Work() {
    std::unique_lock guard(lock_);
    for (;;) {
        ++idle_;
        wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (stopping_) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        guard.unlock();
        task();
        task = nullptr;
        guard.lock();
    }
}

}  // namespace tovra::dispatch
