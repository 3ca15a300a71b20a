// The interface an audio server plug-in driver exports and the host interface the server hands
// it. The driver is a COM-style object: a pointer to a pointer to its function table.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/AudioProperties.h>
#include <sys/types.h>

#if __has_include(<CoreFoundation/CFPlugInCOM.h>)
#include <CoreFoundation/CFPlugInCOM.h>
#else
// The COM conventions of plug-in interfaces, as far as the driver uses them.
using HRESULT = SInt32;
using ULONG = UInt32;
using LPVOID = void*;
using REFIID = CFUUIDBytes;
// Defined only when CFPlugInCOM.h is unavailable. LoadedDriver::Load compares the QueryInterface
// result against S_OK.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOINTERFACE = HRESULT(0x80000004);
// IUnknown: 00000000-0000-0000-C000-000000000046.
inline constexpr CFUUIDBytes IUnknownUUIDBytes = {0,    0, 0, 0, 0, 0, 0, 0,
                                                  0xC0, 0, 0, 0, 0, 0, 0, 0x46};
#endif

// Type of an audio server plug-in factory's product: 443ABAB8-E7B3-491A-B985-BEB9187030DB.
inline constexpr CFUUIDBytes kAudioServerPlugInTypeUUIDBytes = {
    0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};
// The driver interface: EEA5773D-CC43-49F1-8E00-8F96E7D23B17.
inline constexpr CFUUIDBytes kAudioServerPlugInDriverInterfaceUUIDBytes = {
    0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17};

// IO operations.
inline constexpr UInt32 kAudioServerPlugInIOOperationThread = FourCC("thrd");
inline constexpr UInt32 kAudioServerPlugInIOOperationCycle = FourCC("cycl");
// IO operation codes go in the operation argument of WillDoIOOperation, BeginIOOperation,
// DoIOOperation and EndIOOperation. LoadedDriver::ReadInput passes this one, "read" (0x72656164),
// to the last three.
inline constexpr UInt32 kAudioServerPlugInIOOperationReadInput = FourCC("read");
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertInput = FourCC("cinp");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessInput = FourCC("pinp");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessOutput = FourCC("pout");
inline constexpr UInt32 kAudioServerPlugInIOOperationMixOutput = FourCC("mixo");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessMix = FourCC("pmix");
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertMix = FourCC("cmix");
// The code is "rite", four characters as FourCC requires, not a longer word.
inline constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = FourCC("rite");

// CreateDevice, AddDeviceClient and RemoveDeviceClient receive this record by const pointer.
// mProcessID uses the POSIX pid_t from sys/types.h.
struct AudioServerPlugInClientInfo {
    UInt32 mClientID;
    pid_t mProcessID;
    Boolean mIsNativeEndian;
    CFStringRef mBundleID;
};

// Begin, Do and End each receive this record by const pointer. LoadedDriver::ReadInput
// value-initializes it, so any time stamp it does not fill stays zero.
struct AudioServerPlugInIOCycleInfo {
    UInt64 mIOCycleCounter;
    UInt32 mNominalIOBufferFrameSize;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    AudioTimeStamp mMainTime;
    AudioTimeStamp mDeviceTime;
};

// Forward-declared so the Ref alias can name the table in the member function types before the
// struct is complete.
struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

// Each function receives the host ref it was called through, which is how StorageHost's static
// callbacks find their object. StorageHost fills this table positionally as {Changed, Copy, Write,
// Delete, RequestChange}, so reordering these members would misroute every call.
struct AudioServerPlugInHostInterface {
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                  const AudioObjectPropertyAddress* addresses);
    // StorageHost's version stores a retained value in outData for the caller to release, and
    // nullptr when the key is absent.
    OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key,
                                CFPropertyListRef* outData);
    OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key,
                               CFPropertyListRef data);
    OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
    OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host,
                                                 AudioObjectID device, UInt64 action, void* info);
};

// A driver ref points to a pointer to the function table, so calls take the form
// (*driver)->Function(driver, ...), as LoadedDriver makes them.
struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

// The first four slots are the IUnknown layout. That lets the factory's object be treated as a
// driver ref long enough to call QueryInterface, and the slot order is a binary contract with the
// plug-in.
struct AudioServerPlugInDriverInterface {
    void* _reserved;
    // The IUnknown calls take void* rather than the driver ref, and LoadedDriver passes the ref
    // itself. ~LoadedDriver calls Release once for the reference QueryInterface returned.
    HRESULT (*QueryInterface)(void* driver, REFIID uuid, LPVOID* out);
    ULONG (*AddRef)(void* driver);
    ULONG (*Release)(void* driver);
    // LoadedDriver calls Initialize once, right after QueryInterface, with StorageHost's table,
    // and any nonzero status fails the load.
    OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                             const AudioServerPlugInClientInfo* client, AudioObjectID* outDevice);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID device);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                const AudioServerPlugInClientInfo* client);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                   const AudioServerPlugInClientInfo* client);
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                                 AudioObjectID device, UInt64 action, void* info);
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                               AudioObjectID device, UInt64 action, void* info);
    Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                   pid_t client, const AudioObjectPropertyAddress* address,
                                   Boolean* outSettable);
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                    pid_t client, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* outSize);
    // dataSize is the room in outData, and outDataSize receives the bytes written;
    // LoadedDriver::Get passes client 0 and no qualifier.
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                pid_t client, const AudioObjectPropertyAddress* address,
                                UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                UInt32* outDataSize, void* outData);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                pid_t client, const AudioObjectPropertyAddress* address,
                                UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                const void* data);
    OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
    // Its three out values match the sample time, host time and seed fields of
    // ZeroTimeLine::Stamp.
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 UInt32 client, Float64* outSampleTime, UInt64* outHostTime,
                                 UInt64* outSeed);
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                  UInt32 client, UInt32 operation, Boolean* outWillDo,
                                  Boolean* outWillDoInPlace);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 UInt32 client, UInt32 operation, UInt32 frames,
                                 const AudioServerPlugInIOCycleInfo* cycle);
    // DoIOOperation adds the stream and two buffers to the Begin and End arguments;
    // LoadedDriver::ReadInput passes nullptr as the secondary buffer.
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                              AudioObjectID stream, UInt32 client, UInt32 operation, UInt32 frames,
                              const AudioServerPlugInIOCycleInfo* cycle, void* mainBuffer,
                              void* secondaryBuffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                               UInt32 client, UInt32 operation, UInt32 frames,
                               const AudioServerPlugInIOCycleInfo* cycle);
};
