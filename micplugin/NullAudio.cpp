// The driver's COM entries, its set-up, device management and property calls.
#include "NullAudio.h"

#include <cstring>

#include "DriverState.h"
#include "HostClock.h"
#include "MicEntry.h"
#include "Notifier.h"
#include "PropertyTable.h"
#include "ZeroTimeLine.h"

namespace micplugin {

namespace {

// The members must follow the interface struct's field order; the leading null fills its reserved
// first slot.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    NullAudio_QueryInterface,
    NullAudio_AddRef,
    NullAudio_Release,
    NullAudio_Initialize,
    NullAudio_CreateDevice,
    NullAudio_DestroyDevice,
    NullAudio_AddDeviceClient,
    NullAudio_RemoveDeviceClient,
    NullAudio_PerformDeviceConfigurationChange,
    NullAudio_AbortDeviceConfigurationChange,
    NullAudio_HasProperty,
    NullAudio_IsPropertySettable,
    NullAudio_GetPropertyDataSize,
    NullAudio_GetPropertyData,
    NullAudio_SetPropertyData,
    NullAudio_StartIO,
    NullAudio_StopIO,
    NullAudio_GetZeroTimeStamp,
    NullAudio_WillDoIOOperation,
    NullAudio_BeginIOOperation,
    NullAudio_DoIOOperation,
    NullAudio_EndIOOperation,
};
// The host expects a pointer to a pointer to the interface table, so DriverRef hands out the
// address of this variable.
AudioServerPlugInDriverInterface* gInterfacePtr = &gInterface;

bool SameUuid(const CFUUIDBytes& a, const CFUUIDBytes& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The stored acquired flag: a boolean, or a number where non-zero means true; else true.
bool StoredAcquired(AudioServerPlugInHostRef host) {
    // Missing storage support, a failed copy or no stored value all mean acquired.
    CFPropertyListRef value = nullptr;
    if (!host->CopyFromStorage || host->CopyFromStorage(host, CFSTR("box acquired"), &value) != 0 ||
        !value)
        return true;
    bool acquired = true;
    if (CFGetTypeID(value) == CFBooleanGetTypeID()) {
        acquired = CFBooleanGetValue(static_cast<CFBooleanRef>(value));
    } else if (CFGetTypeID(value) == CFNumberGetTypeID()) {
        SInt32 n = 1;
        if (CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &n))
            acquired = n != 0;
    }
    // The value came from a Copy call, so it is released here.
    CFRelease(value);
    return acquired;
}

// Valid IDs run from 1 to 11; 0 and anything above 11 are bad objects.
bool IsObject(AudioObjectID object) {
    return object >= kPlugIn && object <= kLastObject;
}

// The checks every property call starts with; the property when all pass.
OSStatus Lookup(const void* driver, AudioObjectID object, const AudioObjectPropertyAddress* address,
                const Property*& found) {
    // Checks run in this order: a wrong driver or object gives a bad-object error before a null
    // address is looked at.
    if (!IsOurDriver(driver) || !IsObject(object)) return kAudioHardwareBadObjectError;
    if (!address) return kAudioHardwareIllegalOperationError;
    found = FindProperty(object, *address);
    return found ? kAudioHardwareNoError : kAudioHardwareUnknownPropertyError;
}

}  // namespace

AudioServerPlugInDriverRef DriverRef() {
    return &gInterfacePtr;
}

bool IsOurDriver(const void* driver) {
    return driver == DriverRef();
}

}  // namespace micplugin

using namespace micplugin;

// Answers only IUnknown and the driver interface, and adds a reference before handing out the one
// table.
extern "C" HRESULT NullAudio_QueryInterface(void* driver, REFIID uuid, LPVOID* out) {
    if (!IsOurDriver(driver)) return kAudioHardwareBadObjectError;
    if (!out) return kAudioHardwareIllegalOperationError;
    if (!SameUuid(uuid, IUnknownUUIDBytes) &&
        !SameUuid(uuid, kAudioServerPlugInDriverInterfaceUUIDBytes))
        return E_NOINTERFACE;
    NullAudio_AddRef(driver);
    *out = DriverRef();
    return S_OK;
}

extern "C" ULONG NullAudio_AddRef(void* driver) {
    if (!IsOurDriver(driver)) return 0;
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    // Saturates at UINT32_MAX. Neither AddRef nor Release frees anything, since the state lives
    // for the whole process.
    if (s.refCount < UINT32_MAX) ++s.refCount;
    return s.refCount;
}

extern "C" ULONG NullAudio_Release(void* driver) {
    if (!IsOurDriver(driver)) return 0;
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    // Stops at 0, so an extra Release leaves the count at zero.
    if (s.refCount > 0) --s.refCount;
    return s.refCount;
}

extern "C" OSStatus NullAudio_Initialize(AudioServerPlugInDriverRef driver,
                                         AudioServerPlugInHostRef host) {
    if (!IsOurDriver(driver)) return kAudioHardwareBadObjectError;
    if (!host) return kAudioHardwareIllegalOperationError;
    // The error sink goes in first, so reports made during the rest of set-up reach the mailbox.
    InstallErrorSink();
    // Storage is read through the host before the mutex is taken, so the host call runs unlocked.
    const bool acquired = StoredAcquired(host);
    {
        DriverState& s = State();
        std::lock_guard lock(s.mutex);
        s.host = host;
        s.boxAcquired = acquired;
    }
    // Sets the time line's rate from the host clock, e.g. 500 ticks per frame on a 125/3 timebase.
    TimeLine().SetTicksPerFrame(HostTicksPerFrame());
    return kAudioHardwareNoError;
}

extern "C" OSStatus NullAudio_CreateDevice(AudioServerPlugInDriverRef driver, CFDictionaryRef,
                                           const AudioServerPlugInClientInfo*, AudioObjectID*) {
    // The device tree is fixed, so creating or destroying devices is never supported.
    return IsOurDriver(driver) ? kAudioHardwareUnsupportedOperationError
                               : kAudioHardwareBadObjectError;
}

extern "C" OSStatus NullAudio_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID) {
    return IsOurDriver(driver) ? kAudioHardwareUnsupportedOperationError
                               : kAudioHardwareBadObjectError;
}

extern "C" OSStatus NullAudio_AddDeviceClient(AudioServerPlugInDriverRef driver,
                                              AudioObjectID device,
                                              const AudioServerPlugInClientInfo*) {
    // Only device 3 takes clients, and no client bookkeeping is kept.
    return IsOurDriver(driver) && device == kDevice ? kAudioHardwareNoError
                                                    : kAudioHardwareBadObjectError;
}

extern "C" OSStatus NullAudio_RemoveDeviceClient(AudioServerPlugInDriverRef driver,
                                                 AudioObjectID device,
                                                 const AudioServerPlugInClientInfo*) {
    // Removing a client needs the same checks as adding one.
    return NullAudio_AddDeviceClient(driver, device, nullptr);
}

extern "C" OSStatus NullAudio_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                               AudioObjectID device, UInt64 action,
                                                               void*) {
    // The only accepted action is the device rate as an integer, 48000.
    if (!IsOurDriver(driver) || device != kDevice || action != UInt64(kSampleRate))
        return kAudioHardwareBadObjectError;
    // The rate is recomputed while holding the state mutex.
    std::lock_guard lock(State().mutex);
    TimeLine().SetTicksPerFrame(HostTicksPerFrame());
    return kAudioHardwareNoError;
}

extern "C" OSStatus NullAudio_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                             AudioObjectID device, UInt64, void*) {
    return NullAudio_AddDeviceClient(driver, device, nullptr);
}

extern "C" Boolean NullAudio_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                         pid_t, const AudioObjectPropertyAddress* address) {
    const Property* p = nullptr;
    return Lookup(driver, object, address, p) == kAudioHardwareNoError;
}

extern "C" OSStatus NullAudio_IsPropertySettable(AudioServerPlugInDriverRef driver,
                                                 AudioObjectID object, pid_t,
                                                 const AudioObjectPropertyAddress* address,
                                                 Boolean* outSettable) {
    const Property* p = nullptr;
    if (OSStatus status = Lookup(driver, object, address, p)) return status;
    if (!outSettable) return kAudioHardwareIllegalOperationError;
    *outSettable = p->set != nullptr;
    return kAudioHardwareNoError;
}

extern "C" OSStatus NullAudio_GetPropertyDataSize(AudioServerPlugInDriverRef driver,
                                                  AudioObjectID object, pid_t,
                                                  const AudioObjectPropertyAddress* address,
                                                  UInt32 qualifierSize, const void* qualifier,
                                                  UInt32* outSize) {
    const Property* p = nullptr;
    if (OSStatus status = Lookup(driver, object, address, p)) return status;
    if (!outSize) return kAudioHardwareIllegalOperationError;
    const PropertyCall call{object, *address, qualifierSize, qualifier};
    // A size function takes precedence. Otherwise the getter runs with a null, zero-capacity
    // writer, and the size is whatever it would have written.
    if (p->size) {
        *outSize = p->size(call);
        return kAudioHardwareNoError;
    }
    PropertyWriter measure(nullptr, 0);
    const OSStatus status = p->get(call, measure);
    if (status == kAudioHardwareNoError) *outSize = measure.Written();
    return status;
}

extern "C" OSStatus NullAudio_GetPropertyData(AudioServerPlugInDriverRef driver,
                                              AudioObjectID object, pid_t,
                                              const AudioObjectPropertyAddress* address,
                                              UInt32 qualifierSize, const void* qualifier,
                                              UInt32 dataSize, UInt32* outDataSize, void* outData) {
    const Property* p = nullptr;
    if (OSStatus status = Lookup(driver, object, address, p)) return status;
    // Both the size pointer and the buffer are required; a missing one is refused before the
    // getter runs.
    if (!outDataSize || !outData) return kAudioHardwareIllegalOperationError;
    PropertyWriter out(outData, dataSize);
    const OSStatus status = p->get({object, *address, qualifierSize, qualifier}, out);
    if (status == kAudioHardwareNoError) *outDataSize = out.Written();
    return status;
}

extern "C" OSStatus NullAudio_SetPropertyData(AudioServerPlugInDriverRef driver,
                                              AudioObjectID object, pid_t,
                                              const AudioObjectPropertyAddress* address,
                                              UInt32 qualifierSize, const void* qualifier,
                                              UInt32 dataSize, const void* data) {
    const Property* p = nullptr;
    if (OSStatus status = Lookup(driver, object, address, p)) return status;
    // Plug-in object properties are refused here even when the table has a setter.
    if (!p->set || object == kPlugIn) return kAudioHardwareUnknownPropertyError;
    if (!data) return kAudioHardwareIllegalOperationError;
    Changes changes;
    const OSStatus status =
        p->set({object, *address, qualifierSize, qualifier}, dataSize, data, changes);
    // Notices go out only after a successful setter has returned and released the state mutex. A
    // failed or unchanged set sends nothing.
    if (status == kAudioHardwareNoError) NotifyNow(changes);
    return status;
}
