/*
 * Implements the queue kinds. Global queues pass work straight to the pool and are immortal.
 * Serial queues keep a deque and post at most one Drain to the pool while not suspended, so work
 * runs one at a time in order; a reference is held while a drain is pending. The main queue stores
 * work and signals a run loop source on the main run loop, whose Perform runs the batch.
 */
#include "Queues.h"

namespace tovra::dispatch {

GlobalQueue::GlobalQueue(std::string label, ThreadPool& pool)
    : Queue(std::move(label)), pool_(pool) {
    MakeImmortal();
}

void GlobalQueue::Submit(std::function<void()> work) {
    pool_.Submit(std::move(work));
}

SerialQueue::SerialQueue(std::string label, ThreadPool& pool)
    : Queue(std::move(label)), pool_(pool) {}

void SerialQueue::Submit(std::function<void()> work) {
    std::unique_lock guard(lock_);
    work_.push_back(std::move(work));
    StartIfIdle(guard);
}

void SerialQueue::Suspend() {
    std::lock_guard guard(lock_);
    ++suspended_;
}

void SerialQueue::Resume() {
    std::unique_lock guard(lock_);
    if (suspended_ > 0) --suspended_;
    StartIfIdle(guard);
}

void SerialQueue::StartIfIdle(std::unique_lock<std::mutex>& guard) {
    if (running_ || suspended_ > 0 || work_.empty()) return;
    running_ = true;
    Retain();  // pending work keeps the queue alive
    guard.unlock();
    pool_.Submit([this] { Drain(); });
}

void SerialQueue::Drain() {
    std::unique_lock guard(lock_);
    // Suspension stops the drain between items; Resume restarts it through StartIfIdle.
    while (suspended_ == 0 && !work_.empty()) {
        auto work = std::move(work_.front());
        work_.pop_front();
        guard.unlock();
        work();
        // The work's captures are destroyed before relocking, so a destructor that submits to this
        // queue does not deadlock.
        work = nullptr;
        guard.lock();
    }
    running_ = false;
    guard.unlock();
    // Releasing last, after unlocking, since this may delete the queue.
    Release();
}

MainQueue::MainQueue() : Queue("com.apple.main-thread") {
    MakeImmortal();
    CFRunLoopSourceContext context{};
    context.info = this;
    context.perform = Perform;
    source_ = CFRunLoopSourceCreate(nullptr, 0, &context);
    CFRunLoopAddSource(CFRunLoopGetMain(), source_, kCFRunLoopCommonModes);
}

void MainQueue::Submit(std::function<void()> work) {
    {
        std::lock_guard guard(lock_);
        work_.push_back(std::move(work));
    }
    CFRunLoopSourceSignal(source_);
    CFRunLoopWakeUp(CFRunLoopGetMain());
}

void MainQueue::Perform(void* info) {
    static_cast<MainQueue*>(info)->Drain();
}

// Runs what was queued when the drain began; later work waits for the next turn of the loop.
void MainQueue::Drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard guard(lock_);
        batch.swap(work_);
    }
    for (auto& work : batch)
        work();
}

}  // namespace tovra::dispatch
