/*
 * Runs submitted tasks on a growing set of worker threads sharing one State. Submit queues a task
 * and starts a new worker when queued tasks outnumber idle workers, up to 64, else wakes one. Each
 * worker counts itself idle while waiting and runs tasks outside the lock. The destructor drops
 * queued tasks, waits up to two seconds for workers to leave, and detaches the rest.
 */
#include "ThreadPool.h"

#include <chrono>

namespace tovra::dispatch {
namespace {

// Work may block (waiting for a reply, sleeping); more workers keep others going.
constexpr size_t kMaxWorkers = 64;
constexpr auto kExitGrace = std::chrono::seconds(2);

}  // namespace

ThreadPool::ThreadPool() : state_(std::make_shared<State>()) {}

ThreadPool::~ThreadPool() {
    std::unique_lock guard(state_->lock);
    state_->stopping = true;
    state_->tasks.clear();
    state_->wake.notify_all();
    auto all_out = [this] {
        for (auto& worker : state_->workers)
            if (!worker->exited && worker->thread.get_id() != std::this_thread::get_id())
                return false;
        return true;
    };
    state_->exited.wait_for(guard, kExitGrace, all_out);
    auto workers = std::move(state_->workers);
    state_->workers.clear();
    guard.unlock();
    for (auto& worker : workers) {
        if (worker->exited)
            worker->thread.join();
        else
            worker->thread.detach();
    }
}

void ThreadPool::Submit(std::function<void()> work) {
    std::lock_guard guard(state_->lock);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(work));
    // Example: 2 idle workers and 3 queued tasks start a new thread; with 3 idle, one is woken.
    // Each worker holds the State, so it outlives the pool.
    if (state_->idle < state_->tasks.size() && state_->workers.size() < kMaxWorkers) {
        auto worker = std::make_shared<Worker>();
        worker->thread = std::thread([state = state_, worker] { Work(state, worker); });
        state_->workers.push_back(std::move(worker));
    } else {
        state_->wake.notify_one();
    }
}

void ThreadPool::Work(const std::shared_ptr<State>& state, const std::shared_ptr<Worker>& self) {
    std::unique_lock guard(state->lock);
    for (;;) {
        ++state->idle;
        state->wake.wait(guard, [&] { return state->stopping || !state->tasks.empty(); });
        --state->idle;
        if (state->stopping) {
            self->exited = true;
            state->exited.notify_all();
            return;
        }
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        guard.unlock();
        task();
        task = nullptr;
        guard.lock();
    }
}

}  // namespace tovra::dispatch
