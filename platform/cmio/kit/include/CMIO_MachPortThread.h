// A thread with its own run loop and receive port: every message on the port is handed to the
// callback on that thread until the thread is stopped.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <thread>

namespace CMIO {

class MachPortThread {
public:
    enum State { kIdle, kStarting, kRunning, kFailed, kStopped };

    MachPortThread() = default;
    ~MachPortThread();
    MachPortThread(const MachPortThread&) = delete;
    MachPortThread& operator=(const MachPortThread&) = delete;

    // Starts the thread; it leaves kStarting for kRunning once its port can receive, or kFailed.
    void Start(CFMachPortCallBack callback, void* context);
    void Stop();
    State GetState() const { return state_.load(); }
    // The receive right of the running thread (a send right is made from it when sending it).
    mach_port_t GetPort() const { return port_.load(); }

private:
    void Run(CFMachPortCallBack callback, void* context);

    std::thread thread_;
    std::atomic<State> state_{kIdle};
    std::atomic<mach_port_t> port_{MACH_PORT_NULL};
    std::atomic<CFRunLoopRef> run_loop_{nullptr};
    std::atomic<bool> stop_{false};
};

}  // namespace CMIO
