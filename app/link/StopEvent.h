// A stop request that a waiting thread can poll on: a flag for quick checks and an event
// descriptor that becomes readable at the same moment, so that no wait has to time out first.
#pragma once

#include <atomic>

#include <posix/UniqueFd.h>

class StopEvent {
public:
    StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    void Signal();  // from any thread; stays set until Reset
    void Reset();   // only while no thread waits on it
    bool IsSet() const { return set_; }
    // Readable while set; include it (POLLIN) in every wait that must end on a stop request.
    int fd() const { return fd_.get(); }

private:
    posix::UniqueFd fd_;
    std::atomic<bool> set_{false};
};
