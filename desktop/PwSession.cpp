/*
 * Owns the process's PipeWire setup. The constructor initialises the library and creates the
 * thread loop, and Connect builds the context and core on that loop, listens for core errors and
 * only then starts the loop thread. The destructor stops the thread first and then disconnects the
 * core, destroys the context and the loop, and deinitialises, the reverse of creation.
 */
#include "PwSession.h"

#include <cstdio>
#include <cstring>

namespace desktop {

PwSession::PwSession() {
    pw_init(nullptr, nullptr);
    // Can be null. Connect then reports that there is no loop.
    thread_ = pw_thread_loop_new("tovra-pipewire", nullptr);
}

PwSession::~PwSession() {
    if (thread_) pw_thread_loop_stop(thread_);
    if (core_) {
        spa_hook_remove(&core_listener_);
        pw_core_disconnect(core_);
    }
    if (context_) pw_context_destroy(context_);
    if (thread_) pw_thread_loop_destroy(thread_);
    pw_deinit();
}

void PwSession::OnCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<PwSession*>(data);
    std::fprintf(stderr, "tovra-pipewire: PipeWire error on object %u: %s (%s)\n", id,
                 message ? message : "", std::strerror(-res));
    // Only the core itself failing ends us; a stream's own errors are the stream's business.
    if (id == PW_ID_CORE) self->lost_.store(true);
}

bool PwSession::Connect(std::string& why) {
    if (thread_ == nullptr) {
        why = "no PipeWire loop";
        return false;
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(thread_), nullptr, 0);
    if (context_ == nullptr) {
        why = "no PipeWire context";
        return false;
    }
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
        why = std::string("cannot reach the PipeWire daemon: ") + std::strerror(errno);
        return false;
    }
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = OnCoreError;
        return e;
    }();
    pw_core_add_listener(core_, &core_listener_, &events, this);
    // Started only after the listener is added, so a core error cannot come before it. On failure
    // the destructor still cleans up the core and the context.
    if (pw_thread_loop_start(thread_) < 0) {
        why = "the PipeWire loop thread did not start";
        return false;
    }
    return true;
}

}  // namespace desktop
