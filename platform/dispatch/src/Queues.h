// The kinds of queue: global (concurrent on the pool), serial (one at a time on the pool) and
// main (drained by the main thread's run loop).
#pragma once

#include "Queue.h"
#include "ThreadPool.h"

#include <CoreFoundation/CFRunLoop.h>

#include <deque>
#include <mutex>

namespace tovra::dispatch {

class GlobalQueue : public Queue {
public:
    GlobalQueue(std::string label, ThreadPool& pool);
    void Submit(std::function<void()> work) override;

private:
    ThreadPool& pool_;
};

class SerialQueue : public Queue {
public:
    SerialQueue(std::string label, ThreadPool& pool);
    void Submit(std::function<void()> work) override;
    void Suspend() override;
    void Resume() override;

private:
    void StartIfIdle(std::unique_lock<std::mutex>& guard);
    void Drain();

    ThreadPool& pool_;
    std::mutex lock_;
    std::deque<std::function<void()>> work_;
    bool running_ = false;
    int suspended_ = 0;
};

class MainQueue : public Queue {
public:
    MainQueue();
    void Submit(std::function<void()> work) override;

private:
    static void Perform(void* info);
    void Drain();

    std::mutex lock_;
    std::deque<std::function<void()>> work_;
    CFRunLoopSourceRef source_;
};

}  // namespace tovra::dispatch
