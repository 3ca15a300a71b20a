/*
 * Runs one thread that blocks in epoll on an eventfd and on watched descriptors, with a timeout
 * set by the earliest timer. At, Watch, Rearm and Unwatch change the shared tables under lock_,
 * and At wakes the loop through the eventfd so it recomputes its timeout. Watched descriptors are
 * one-shot: after an event they stay silent until Rearm. Callbacks and due timers run on this
 * thread outside the lock.
 */
#include "EventThread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tovra::dispatch {
namespace {

constexpr uint64_t kWakeKey = 0;

}  // namespace

EventThread::EventThread()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!epoll_ || !wake_) throw std::runtime_error("dispatch: no event descriptors");
    epoll_event event{};
    event.events = EPOLLIN;
    // Key 0 is reserved for the wake descriptor; watch keys start at 1, so 0 also serves as
    // Watch's failure value.
    event.data.u64 = kWakeKey;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event);
    thread_ = std::thread([this] { Run(); });
}

EventThread::~EventThread() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    WakeUp();
    // When the last owner is destroyed from a callback on the event thread, joining itself would
    // deadlock, so the thread is detached instead.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
    // Releasing what the callbacks hold may call Unwatch: let it find empty tables.
    std::map<uint64_t, Watched> watched;
    std::multimap<Clock::time_point, std::function<void()>> timers;
    {
        std::lock_guard guard(lock_);
        watched.swap(watched_);
        timers.swap(timers_);
    }
}

void EventThread::WakeUp() {
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
}

void EventThread::At(Clock::time_point when, std::function<void()> action) {
    {
        std::lock_guard guard(lock_);
        timers_.emplace(when, std::move(action));
    }
    WakeUp();
}

uint64_t EventThread::Watch(int fd, std::function<void()> on_readable) {
    std::lock_guard guard(lock_);
    uint64_t key = next_key_++;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = key;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return 0;
    watched_[key] = Watched{fd, std::move(on_readable)};
    return key;
}

void EventThread::Rearm(uint64_t key) {
    std::lock_guard guard(lock_);
    auto found = watched_.find(key);
    if (found == watched_.end()) return;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = key;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, found->second.fd, &event);
}

void EventThread::Unwatch(uint64_t key) {
    std::lock_guard guard(lock_);
    auto found = watched_.find(key);
    if (found == watched_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
    watched_.erase(found);
}

int EventThread::TimeoutMs() {
    std::lock_guard guard(lock_);
    if (timers_.empty()) return -1;
    // Rounding up keeps epoll from waking just before the deadline and spinning; 1.2 ms left waits
    // 2 ms, an overdue timer waits 0, and the cap keeps the value within int.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

void EventThread::FireDueTimers() {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard guard(lock_);
        auto now = Clock::now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
            // Actions are moved out under the lock and run after it, so an action may call At
            // without deadlocking.
            due.push_back(std::move(timers_.begin()->second));
            timers_.erase(timers_.begin());
        }
    }
    for (auto& action : due)
        action();
}

void EventThread::Run() {
    epoll_event events[16];
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (stopping_) return;
        }
        int count = ::epoll_wait(epoll_.get(), events, 16, TimeoutMs());
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == kWakeKey) {
                uint64_t drained;
                while (::read(wake_.get(), &drained, sizeof drained) > 0) {
                }
                continue;
            }
            std::function<void()> on_readable;
            {
                std::lock_guard guard(lock_);
                auto found = watched_.find(events[i].data.u64);
                // The callback is copied under the lock and called unlocked, so it may call Rearm
                // or Unwatch, and the copy survives an Unwatch that erases the entry meanwhile.
                if (found != watched_.end()) on_readable = found->second.on_readable;
            }
            if (on_readable) on_readable();
        }
        FireDueTimers();
    }
}

}  // namespace tovra::dispatch
