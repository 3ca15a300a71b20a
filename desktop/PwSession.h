// The connection to the PipeWire daemon: its own loop thread, one context and one core. Streams
// are created and changed with the loop locked (Lock); their events arrive on the loop thread.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <mutex>
#include <string>

namespace desktop {

class PwSession {
public:
    PwSession();
    ~PwSession();
    PwSession(const PwSession&) = delete;
    PwSession& operator=(const PwSession&) = delete;

    // False with a reason when the daemon could not be reached.
    bool Connect(std::string& why);
    // Set once the daemon went away (or refused us): the program ends.
    bool Lost() const { return lost_.load(); }

    pw_core* Core() const { return core_; }
    pw_loop* Loop() const { return pw_thread_loop_get_loop(thread_); }
    // The loop of the streams' real-time work (process events of RT_PROCESS streams).
    pw_data_loop* DataLoop() const { return pw_context_get_data_loop(context_); }

    // The loop's lock: held while streams are made, changed or destroyed off the loop thread.
    class Lock {
    public:
        explicit Lock(const PwSession& session) : thread_(session.thread_) {
            pw_thread_loop_lock(thread_);
        }
        ~Lock() { pw_thread_loop_unlock(thread_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* thread_;
    };

private:
    static void OnCoreError(void* data, uint32_t id, int seq, int res, const char* message);

    pw_thread_loop* thread_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    spa_hook core_listener_{};
    std::atomic<bool> lost_{false};
};

}  // namespace desktop
