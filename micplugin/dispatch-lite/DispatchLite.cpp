/*
 * Implements the small libdispatch subset that dispatch.h declares: one process-wide queue whose
 * worker thread runs function and context pairs once their time, in nanoseconds on the steady
 * clock, has come. dispatch_async_f schedules for now and dispatch_after_f for a given time. Both
 * go through Add, which inserts into a time-ordered multimap under the mutex and wakes the worker.
 * Run takes the earliest entry and calls it with the mutex released, so a running function may
 * schedule more work.
 */
#include <dispatch/dispatch.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

// One worker thread, owned by the queue object, started on first use and joined at exit.
struct dispatch_queue_s {
    using Clock = std::chrono::steady_clock;

    std::mutex mutex;
    std::condition_variable wake;
    std::multimap<uint64_t, std::pair<void*, dispatch_function_t>> due;
    bool stopping = false;
    std::thread worker;

    // worker is declared last, so the mutex, condition variable, map and flag are all constructed
    // before the thread starts in Run.
    dispatch_queue_s() : worker([this] { Run(); }) {}
    ~dispatch_queue_s() {
        {
            std::lock_guard lock(mutex);
            // Run checks stopping before anything else, so entries still pending at exit are
            // dropped and never run.
            stopping = true;
        }
        wake.notify_all();
        worker.join();
    }

    void Add(uint64_t when, void* context, dispatch_function_t work) {
        {
            std::lock_guard lock(mutex);
            // A multimap keeps equal times in insertion order, so two calls for the same
            // nanosecond run first come, first served.
            due.emplace(when, std::make_pair(context, work));
        }
        wake.notify_all();
    }

    void Run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (due.empty()) {
                wake.wait(lock);
                continue;
            }
            const auto first = due.begin();
            const auto at = Clock::time_point(std::chrono::nanoseconds(first->first));
            if (Clock::now() < at) {
                // This wait can end early, either spuriously or because Add put in an earlier
                // entry. The loop reads begin() again, so the earliest entry always wins.
                wake.wait_until(lock, at);
                continue;
            }
            const auto [context, work] = first->second;
            // The entry is erased while the mutex is still held. The lock is then released for the
            // call, so the work can call Add without deadlocking.
            due.erase(first);
            lock.unlock();
            work(context);
            lock.lock();
        }
    }
};

dispatch_queue_t dispatch_get_global_queue(long, unsigned long) {
    // A function-local static is built on first call and destroyed at exit. Priority and flags are
    // ignored, so every caller gets this one queue.
    static dispatch_queue_s queue;
    return &queue;
}

// Because DISPATCH_TIME_NOW is 0, an absolute time of 0 is read as now. A negative delta wraps in
// the uint64_t cast and subtracts through modular addition: for example, -1000 moves 1 µs earlier.
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta_ns) {
    const uint64_t base = when == DISPATCH_TIME_NOW
                              ? uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             dispatch_queue_s::Clock::now().time_since_epoch())
                                             .count())
                              : when;
    return base + uint64_t(delta_ns);
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
    queue->Add(dispatch_time(DISPATCH_TIME_NOW, 0), context, work);
}

void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work) {
    queue->Add(when, context, work);
}
