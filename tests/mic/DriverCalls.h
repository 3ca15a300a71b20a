// Short forms of the driver's property calls for tests.
#pragma once

#include <vector>

#include "TestHost.h"
#include "micplugin/DriverState.h"
#include "micplugin/NullAudio.h"

namespace mictest {

// Every helper below passes this reference as the driver argument, so the calls land on the one
// driver instance that Reload resets.
inline AudioServerPlugInDriverRef Driver() {
    return micplugin::DriverRef();
}

// Builds an address on the main element; scope defaults to global, and tests pass input or output
// scope explicitly for the device's per-direction properties.
inline AudioObjectPropertyAddress Addr(UInt32 selector,
                                       UInt32 scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// A fresh load of the driver, initialised with `host`.
inline void Reload(TestHost& host) {
    // Reset runs before Initialize so each test starts from load values, such as the volume of 0.0
    // that IoTest reads back, and not from values an earlier test set.
    micplugin::State().Reset();
    NullAudio_Initialize(Driver(), host.Ref());
}

// Pairs a call's status with the byte count the driver reported; both Get and Size start that
// count at 0, so it stays 0 when the driver does not write it.
struct Answer {
    OSStatus status;
    UInt32 size;
};

// Get into buffer of `capacity` bytes.
inline Answer Get(AudioObjectID obj, AudioObjectPropertyAddress a, void* data, UInt32 capacity,
                  UInt32 qualifierSize = 0, const void* qualifier = nullptr) {
    UInt32 size = 0;
    OSStatus s = NullAudio_GetPropertyData(Driver(), obj, 0, &a, qualifierSize, qualifier, capacity,
                                           &size, data);
    return {s, size};
}

inline Answer Size(AudioObjectID obj, AudioObjectPropertyAddress a, UInt32 qualifierSize = 0,
                   const void* qualifier = nullptr) {
    UInt32 size = 0;
    OSStatus s =
        NullAudio_GetPropertyDataSize(Driver(), obj, 0, &a, qualifierSize, qualifier, &size);
    return {s, size};
}

template <typename T>
OSStatus Set(AudioObjectID obj, AudioObjectPropertyAddress a, const T& value) {
    // The data size is sizeof(T), so a test picks the size it sends through the type it passes:
    // UInt16 sends 2 bytes, UInt64 sends 8.
    return NullAudio_SetPropertyData(Driver(), obj, 0, &a, 0, nullptr, sizeof(T), &value);
}

template <typename T>
T Value(AudioObjectID obj, AudioObjectPropertyAddress a) {
    // The status of Get is ignored: on failure the value-initialised T comes back, which is zero
    // for the numeric types used here.
    T v{};
    Get(obj, a, &v, sizeof v);
    return v;
}

inline std::vector<AudioObjectID> List(AudioObjectID obj, AudioObjectPropertyAddress a,
                                       UInt32 capacity = 64) {
    // Room for capacity / 4 four-byte ids. On success the vector is cut to the items the driver
    // wrote; on any error it is emptied. Example: capacity 14 gives 3 slots, the driver reports 12
    // bytes, and 3 ids remain.
    std::vector<AudioObjectID> v(capacity / 4);
    const Answer r = Get(obj, a, v.data(), capacity);
    v.resize(r.status == 0 ? r.size / 4 : 0);
    return v;
}

}  // namespace mictest
