// The stream's "frame available guard": every client message thread of a stream waits on it,
// the pump wakes them all after each frame, and stopping wakes them to notice the stop.
#pragma once

#include <condition_variable>
#include <mutex>

namespace CMIO::DPA::Sample::Server {

struct FrameAvailableGuard {
    std::mutex mutex;
    std::condition_variable condition;

    void NotifyAll() {
        std::lock_guard lock(mutex);
        condition.notify_all();
    }
};

}  // namespace CMIO::DPA::Sample::Server
