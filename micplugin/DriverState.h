// The driver's process-wide state. Everything but the volumes and the time line is read and
// written under `mutex`; the volumes are atomics because the IO thread reads the input level
// without a lock.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <atomic>
#include <mutex>

#include "DriverIds.h"

namespace micplugin {

struct DriverState {
    std::mutex mutex;
    UInt32 refCount = 0;
    AudioServerPlugInHostRef host = nullptr;
    bool boxAcquired = true;
    CFStringRef boxName = nullptr;  // retained; "Null Box" until set
    bool streamActive[2] = {true, true};
    std::atomic<Float32> volume[2] = {0.0f, 0.0f};
    bool mute[2] = {false, false};
    UInt32 dataSource[2] = {0, 0};
    UInt64 ioClients = 0;

    // Back to the values of a fresh load (keeps nothing from the host).
    void Reset();
};

DriverState& State();

// The host the driver was initialised with (null before), read under the state mutex.
AudioServerPlugInHostRef Host();

}  // namespace micplugin
