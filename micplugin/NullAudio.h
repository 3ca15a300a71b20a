// The driver: its interface table, the reference the factory hands out, and every entry.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

extern "C" {

// The factory the audio server calls by name.
void* TovraMic_Create(CFAllocatorRef allocator, CFUUIDRef requestedTypeUUID);

// The COM-style lookup the host uses on the reference handed out by the factory; `out` receives
// the interface pointer for a recognised `uuid`.
HRESULT NullAudio_QueryInterface(void* driver, REFIID uuid, LPVOID* out);
// COM reference counting on the driver reference; the return value is the resulting count.
ULONG NullAudio_AddRef(void* driver);
ULONG NullAudio_Release(void* driver);
// The host passes its own interface here before it calls any other driver entry.
OSStatus NullAudio_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
OSStatus NullAudio_CreateDevice(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                                const AudioServerPlugInClientInfo* client,
                                AudioObjectID* outDevice);
OSStatus NullAudio_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID device);
OSStatus NullAudio_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                   const AudioServerPlugInClientInfo* client);
OSStatus NullAudio_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                      const AudioServerPlugInClientInfo* client);
// The host calls this when the driver has asked for a configuration change, at a point where it is
// safe to alter the device; `action` and `info` are whatever the driver supplied with that
// request.
OSStatus NullAudio_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                    AudioObjectID device, UInt64 action,
                                                    void* info);
// The counterpart for a requested change the host will not perform; `action` and `info` are the
// same values as in the request.
OSStatus NullAudio_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                  AudioObjectID device, UInt64 action, void* info);
// The property entries address an object by its `AudioObjectID` plus a selector, scope and
// element; the qualifier is selector-specific input, such as the UID string that the translate-UID
// selectors read.
Boolean NullAudio_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                              const AudioObjectPropertyAddress* address);
OSStatus NullAudio_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                      pid_t client, const AudioObjectPropertyAddress* address,
                                      Boolean* outSettable);
// The size query: the host asks for the byte count before it allocates the buffer it then passes
// to `GetPropertyData`.
OSStatus NullAudio_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                       pid_t client, const AudioObjectPropertyAddress* address,
                                       UInt32 qualifierSize, const void* qualifier,
                                       UInt32* outSize);
// `dataSize` is the capacity of `outData`; `outDataSize` receives how many bytes were actually
// written.
OSStatus NullAudio_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                   pid_t client, const AudioObjectPropertyAddress* address,
                                   UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                   UInt32* outDataSize, void* outData);
OSStatus NullAudio_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                   pid_t client, const AudioObjectPropertyAddress* address,
                                   UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                   const void* data);
// Counts IO clients: only the first client starts the hardware and re-anchors the time line, and
// only the last one to stop stops it.
OSStatus NullAudio_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
OSStatus NullAudio_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
// Reports the current zero time stamp from the shared time line, which the host uses to place its
// IO cycles.
OSStatus NullAudio_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                    UInt32 client, Float64* outSampleTime, UInt64* outHostTime,
                                    UInt64* outSeed);
// Declares which operations this device takes part in: reading input and writing the mix, both
// done in place.
OSStatus NullAudio_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                     UInt32 client, UInt32 operation, Boolean* outWillDo,
                                     Boolean* outWillDoInPlace);
// Validates the device and does nothing else; the real work of a cycle happens in `DoIOOperation`.
OSStatus NullAudio_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                    UInt32 client, UInt32 operation, UInt32 frames,
                                    const AudioServerPlugInIOCycleInfo* cycle);
// Fills `mainBuffer` with input audio for read operations and accepts every other operation
// without touching the buffer.
OSStatus NullAudio_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 AudioObjectID stream, UInt32 client, UInt32 operation,
                                 UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle,
                                 void* mainBuffer, void* secondaryBuffer);
OSStatus NullAudio_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                  UInt32 client, UInt32 operation, UInt32 frames,
                                  const AudioServerPlugInIOCycleInfo* cycle);
}

namespace micplugin {

// The one driver reference (a pointer to the pointer to the table).
AudioServerPlugInDriverRef DriverRef();
// Compares a reference against the one driver reference; every IO entry uses it to reject
// references that belong to another driver.
bool IsOurDriver(const void* driver);

}  // namespace micplugin
