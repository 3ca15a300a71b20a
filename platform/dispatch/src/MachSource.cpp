/*
 * Delivers a Mach-receive source's events: when resumed it arms a one-shot watch on the port's
 * descriptor, and a readable event submits RunEvent to the target queue, which runs the handler
 * and re-arms unless suspended or cancelled. in_flight_ keeps one event at a time. Cancel disarms
 * and submits the cancel handler once, after any in-flight event. The watch callback and the
 * queued event each hold a Retained reference to the source.
 */
#include "MachSource.h"

#include "Retained.h"

#include <mach/port_fd.h>

namespace tovra::dispatch {

MachSource::MachSource(mach_port_t port, Queue* queue, EventThread& events)
    : port_(port), queue_(queue), events_(events) {
    queue_->Retain();
}

MachSource::~MachSource() {
    {
        std::lock_guard guard(lock_);
        DisarmLocked();
    }
    queue_->Release();
}

void MachSource::SetEventHandler(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    event_handler_ = std::move(handler);
}

void MachSource::SetCancelHandler(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    cancel_handler_ = std::move(handler);
}

void MachSource::Resume() {
    std::lock_guard guard(lock_);
    if (suspended_ == 0) return;
    // Arms only when the count reaches zero with no event pending; a pending RunEvent re-arms on
    // its own.
    if (--suspended_ == 0 && !cancelled_ && !in_flight_) ArmLocked();
}

void MachSource::Suspend() {
    std::lock_guard guard(lock_);
    ++suspended_;
}

void MachSource::Cancel() {
    std::unique_lock guard(lock_);
    if (cancelled_) return;
    cancelled_ = true;
    DisarmLocked();
    // With an event in flight, RunEvent finishes the cancellation once its handler returns.
    if (!in_flight_) FinishCancelLocked(guard);
}

bool MachSource::Cancelled() {
    std::lock_guard guard(lock_);
    return cancelled_;
}

void MachSource::ArmLocked() {
    if (watch_key_ != 0) {
        events_.Rearm(watch_key_);
        return;
    }
    int fd = tovra_mach_port_fd(port_);
    if (fd < 0) return;
    Retained<MachSource> self(this);
    watch_key_ = events_.Watch(fd, [self] { self->OnReadable(); });
}

void MachSource::DisarmLocked() {
    if (watch_key_ == 0) return;
    events_.Unwatch(watch_key_);
    watch_key_ = 0;
}

void MachSource::OnReadable() {
    std::lock_guard guard(lock_);
    if (cancelled_ || suspended_ > 0 || in_flight_) return;
    in_flight_ = true;
    Retained<MachSource> self(this);
    queue_->Submit([self] { self->RunEvent(); });
}

void MachSource::RunEvent() {
    std::function<void()> handler;
    {
        std::lock_guard guard(lock_);
        handler = event_handler_;
    }
    if (handler) handler();
    std::unique_lock guard(lock_);
    in_flight_ = false;
    if (cancelled_)
        FinishCancelLocked(guard);
    else if (suspended_ == 0)
        ArmLocked();
}

void MachSource::FinishCancelLocked(std::unique_lock<std::mutex>& guard) {
    // Cancel and RunEvent can both reach here; the flag submits the cancel handler once. Clearing
    // both handlers drops whatever they captured.
    if (cancel_scheduled_) return;
    cancel_scheduled_ = true;
    auto handler = std::move(cancel_handler_);
    cancel_handler_ = nullptr;
    event_handler_ = nullptr;
    guard.unlock();
    if (handler) queue_->Submit(std::move(handler));
}

}  // namespace tovra::dispatch
