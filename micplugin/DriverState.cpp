/*
 * Holds the one process-wide DriverState. It is created on first use, reset to load-time values,
 * and never freed. The host reference is handed out under its mutex.
 */
#include "DriverState.h"

namespace micplugin {

void DriverState::Reset() {
    std::lock_guard lock(mutex);
    refCount = 0;
    host = nullptr;
    boxAcquired = true;
    if (boxName) CFRelease(boxName);
    boxName = CFSTR("Null Box");
    // Both directions get the same defaults: stream active, volume 0, unmuted, data source item 0.
    for (int d : {kInput, kOutput}) {
        streamActive[d] = true;
        volume[d] = 0.0f;
        mute[d] = false;
        dataSource[d] = 0;
    }
    ioClients = 0;
}

DriverState& State() {
    static DriverState* state = [] {
        auto* s = new DriverState;  // lives as long as the process: late notifications use it
        s->Reset();
        return s;
    }();
    return *state;
}

AudioServerPlugInHostRef Host() {
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    return s.host;
}

}  // namespace micplugin
