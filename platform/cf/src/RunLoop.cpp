/*
 * Runs each RunLoop on one epoll instance, with a nonblocking eventfd registered under key 0 for
 * wake-ups. A source with a descriptor gets a fresh nonzero key and is dispatched from epoll
 * readiness through by_key_. A source without one keeps key 0 and is polled with
 * PerformIfSignalled on every pass, in Order. Run alternates a signalled pass with one epoll wait
 * until it is stopped, runs out of sources, handles a source when asked to return, or reaches its
 * deadline. lock_ guards both maps, and callbacks run outside it while the loop holds an extra
 * retain on the source.
 */
#include "RunLoop.h"

#include "RunLoopSource.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace tovra::cf {
namespace {

constexpr uint64_t kWakeKey = 0;

// Rounds up so the wait never ends before the deadline, for example 1.2 ms left gives 2. The
// result is clamped to 0 through 2^30 so it fits an int timeout.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

}  // namespace

RunLoop::RunLoop()
    : Object(StaticTypeID()),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!epoll_ || !wake_) throw std::runtime_error("run loop: no descriptors");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event);
}

RunLoop::~RunLoop() {
    // Gives back the attachment and the retain that Add took for each source.
    for (auto& [source, key] : sources_) {
        source->Detach(this);
        source->Release();
    }
}

CFTypeID RunLoop::StaticTypeID() {
    static const CFTypeID id = RegisterType("CFRunLoop");
    return id;
}

void RunLoop::Add(RunLoopSource* source) {
    // Invalid sources and sources already present are ignored.
    if (!source->Valid()) return;
    std::lock_guard guard(lock_);
    if (sources_.count(source) != 0) return;
    uint64_t key = 0;
    if (source->Fd() >= 0) {
        key = next_key_++;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        // If epoll refuses the descriptor, the source is not added, although next_key_ has already
        // advanced.
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, source->Fd(), &event) != 0) return;
        by_key_[key] = source;
    }
    source->Retain();
    source->Attach(this);
    sources_[source] = key;
    // Wakes a thread blocked in epoll_wait so its next pass sees the new source.
    WakeUp();
}

void RunLoop::Remove(RunLoopSource* source) {
    {
        std::lock_guard guard(lock_);
        auto found = sources_.find(source);
        if (found == sources_.end()) return;
        if (found->second != 0) {
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, source->Fd(), nullptr);
            by_key_.erase(found->second);
        }
        sources_.erase(found);
        source->Detach(this);
    }
    // Released after the lock is dropped, because this may be the last reference to the source.
    source->Release();
}

bool RunLoop::Contains(RunLoopSource* source) {
    std::lock_guard guard(lock_);
    return sources_.count(source) != 0;
}

bool RunLoop::Empty() {
    std::lock_guard guard(lock_);
    return sources_.empty();
}

std::vector<RunLoopSource*> RunLoop::RetainedSources() {
    std::lock_guard guard(lock_);
    std::vector<RunLoopSource*> out;
    for (auto& [source, key] : sources_) {
        // Only sources without a descriptor are polled here.
        if (key != 0) continue;
        source->Retain();
        out.push_back(source);
    }
    // stable_sort keeps sources with equal Order in map order.
    std::stable_sort(out.begin(), out.end(),
                     [](auto* a, auto* b) { return a->Order() < b->Order(); });
    return out;
}

bool RunLoop::PerformSignalled() {
    bool handled = false;
    for (auto* source : RetainedSources()) {
        // The call comes before the ||, so every source gets its turn even after an earlier one
        // was handled.
        handled = source->PerformIfSignalled() || handled;
        source->Release();
    }
    return handled;
}

bool RunLoop::WaitAndDispatch(int timeout_ms) {
    epoll_event events[16];
    waiting_.store(true);
    // Takes at most 16 events per wait; later events are reported by the next wait.
    int count = ::epoll_wait(epoll_.get(), events, 16, timeout_ms);
    waiting_.store(false);
    bool handled = false;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeKey) {
            uint64_t drained;
            // The eventfd is nonblocking, so this drains the counter and stops when read fails.
            while (::read(wake_.get(), &drained, sizeof drained) > 0) {
            }
            continue;
        }
        RunLoopSource* source = nullptr;
        {
            std::lock_guard guard(lock_);
            auto found = by_key_.find(events[i].data.u64);
            // A source removed between the wait and this lookup is skipped.
            if (found == by_key_.end()) continue;
            source = found->second;
            source->Retain();
        }
        source->Readable();
        source->Release();
        handled = true;
    }
    return handled;
}

CFRunLoopRunResult RunLoop::Run(double seconds, bool return_after_source) {
    using Clock = std::chrono::steady_clock;
    // A duration of 1e9 seconds or more means no deadline, and a negative duration counts as zero.
    auto deadline = seconds >= 1e9
                        ? Clock::time_point::max()
                        : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(seconds, 0.0)));
    stop_.store(false);
    for (;;) {
        bool handled = PerformSignalled();
        if (handled && return_after_source) return kCFRunLoopRunHandledSource;
        // exchange clears the flag, so one Stop ends only one Run.
        if (stop_.exchange(false)) return kCFRunLoopRunStopped;
        if (Empty()) return kCFRunLoopRunFinished;
        int timeout = deadline == Clock::time_point::max() ? -1 : MillisecondsUntil(deadline);
        handled = WaitAndDispatch(timeout);
        if (handled && return_after_source) return kCFRunLoopRunHandledSource;
        if (stop_.exchange(false)) return kCFRunLoopRunStopped;
        // At the deadline one last signalled pass runs, and it can still report a handled source.
        if (Clock::now() >= deadline) {
            return PerformSignalled() && return_after_source ? kCFRunLoopRunHandledSource
                                                             : kCFRunLoopRunTimedOut;
        }
    }
}

void RunLoop::Stop() {
    stop_.store(true);
    WakeUp();
}

void RunLoop::WakeUp() {
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace tovra::cf
