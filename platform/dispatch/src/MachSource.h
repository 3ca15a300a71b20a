// A Mach-receive dispatch source: calls its event handler on the target queue while a message
// waits on the port, and its cancel handler once after cancellation.
#pragma once

#include "Counted.h"
#include "EventThread.h"
#include "Queue.h"

#include <mutex>

namespace tovra::dispatch {

class MachSource : public Counted<dispatch_source_s> {
public:
    MachSource(mach_port_t port, Queue* queue, EventThread& events);
    ~MachSource() override;

    mach_port_t Port() const { return port_; }
    void SetEventHandler(std::function<void()> handler);
    void SetCancelHandler(std::function<void()> handler);
    void Resume();
    void Suspend();
    void Cancel();
    bool Cancelled();

private:
    void ArmLocked();
    void DisarmLocked();
    void OnReadable();
    void RunEvent();
    void FinishCancelLocked(std::unique_lock<std::mutex>& guard);

    const mach_port_t port_;
    Queue* const queue_;
    EventThread& events_;
    std::mutex lock_;
    std::function<void()> event_handler_;
    std::function<void()> cancel_handler_;
    int suspended_ = 1;  // sources start suspended
    bool cancelled_ = false;
    bool cancel_scheduled_ = false;
    bool in_flight_ = false;
    uint64_t watch_key_ = 0;
};

}  // namespace tovra::dispatch
