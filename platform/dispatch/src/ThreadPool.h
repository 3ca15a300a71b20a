// The worker threads behind the global queues; grows while every worker is busy.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tovra::dispatch {

class ThreadPool {
public:
    ThreadPool();
    // Joins every worker that leaves within a short grace; one still inside a task after it is
    // detached (it keeps the shared state alive and ends with the process).
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void Submit(std::function<void()> work);

private:
    struct Worker {
        std::thread thread;
        bool exited = false;
    };
    struct State {
        std::mutex lock;
        std::condition_variable wake;
        std::condition_variable exited;
        std::deque<std::function<void()>> tasks;
        std::vector<std::shared_ptr<Worker>> workers;
        size_t idle = 0;
        bool stopping = false;
    };

    static void Work(const std::shared_ptr<State>& state, const std::shared_ptr<Worker>& self);

    std::shared_ptr<State> state_;
};

}  // namespace tovra::dispatch
