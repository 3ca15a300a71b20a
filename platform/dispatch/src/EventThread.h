// One thread that waits for due times (dispatch_after) and readable Mach port descriptors
// (sources), and hands each event to a callback.
#pragma once

#include <posix/UniqueFd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tovra::dispatch {

class EventThread {
public:
    using Clock = std::chrono::steady_clock;

    EventThread();
    ~EventThread();
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

    void At(Clock::time_point when, std::function<void()> action);
    // Calls ON_READABLE once when FD polls readable; Watch again to re-arm. Returns a key.
    uint64_t Watch(int fd, std::function<void()> on_readable);
    void Rearm(uint64_t key);
    // After Unwatch no new event for KEY is taken; one already taken may still be delivered.
    void Unwatch(uint64_t key);

private:
    struct Watched {
        int fd;
        std::function<void()> on_readable;
    };

    void Run();
    void WakeUp();
    int TimeoutMs();
    void FireDueTimers();

    posix::UniqueFd epoll_;
    posix::UniqueFd wake_;
    std::mutex lock_;
    std::multimap<Clock::time_point, std::function<void()>> timers_;
    std::map<uint64_t, Watched> watched_;
    uint64_t next_key_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tovra::dispatch
