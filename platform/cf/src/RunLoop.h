// CFRunLoop: one per thread, waiting in epoll for its descriptor sources and a wake-up event.
#pragma once

#include <CoreFoundation/CFRunLoop.h>
#include <tovra/cf/Object.h>

#include <posix/UniqueFd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace tovra::cf {

// Declares the per-thread run loop: its epoll and eventfd descriptors, the source maps that lock_
// guards, and the stop and waiting flags that other threads may read or set.
class RunLoopSource;

class RunLoop : public Object {
public:
    RunLoop();
    ~RunLoop() override;
    static CFTypeID StaticTypeID();
    CFRunLoopRef LoopRef() const { return static_cast<CFRunLoopRef>(const_cast<void*>(Ref())); }

    void Add(RunLoopSource* source);
    void Remove(RunLoopSource* source);
    bool Contains(RunLoopSource* source);
    CFRunLoopRunResult Run(double seconds, bool return_after_source);
    void Stop();
    void WakeUp();
    bool Waiting() const { return waiting_.load(); }

private:
    std::vector<RunLoopSource*> RetainedSources();
    bool PerformSignalled();
    bool WaitAndDispatch(int timeout_ms);
    bool Empty();

    posix::UniqueFd epoll_;
    posix::UniqueFd wake_;
    std::mutex lock_;
    std::map<RunLoopSource*, uint64_t> sources_;  // source -> epoll key (0 for signalled)
    // Holds only descriptor sources. It is the inverse of the nonzero entries of sources_.
    std::map<uint64_t, RunLoopSource*> by_key_;
    // Starts at 1 because key 0 belongs to the wake-up eventfd.
    uint64_t next_key_ = 1;
    std::atomic<bool> stop_{false};
    // True only while the loop is inside epoll_wait.
    std::atomic<bool> waiting_{false};
};

}  // namespace tovra::cf
