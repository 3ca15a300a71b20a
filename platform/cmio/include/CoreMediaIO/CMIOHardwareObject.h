// Objects and properties of the CoreMediaIO hardware layer: identifiers, addresses, classes,
// selectors and status codes, and the calls a program makes on objects.
#pragma once

#include <CoreMedia/CoreMedia.h>

using CMIOObjectID = UInt32;
using CMIOClassID = UInt32;
using CMIODeviceID = CMIOObjectID;
using CMIOStreamID = CMIOObjectID;
using CMIOObjectPropertySelector = UInt32;
using CMIOObjectPropertyScope = UInt32;
using CMIOObjectPropertyElement = UInt32;

// A property is named by three values: its selector, the scope it applies in, and an element
// within that scope.
struct CMIOObjectPropertyAddress {
    CMIOObjectPropertySelector mSelector;
    CMIOObjectPropertyScope mScope;
    CMIOObjectPropertyElement mElement;
};
// Three 4-byte fields with no padding; the assertion holds the layout the calls below receive by
// pointer.
static_assert(sizeof(CMIOObjectPropertyAddress) == 12);

// Object IDs are plain numbers; 0 names no object, and the system object is 1.
inline constexpr CMIOObjectID kCMIOObjectUnknown = 0;
inline constexpr CMIOObjectID kCMIOObjectSystemObject = 1;

// Scope constants, each a four-character code, fill mScope.
inline constexpr CMIOObjectPropertyScope kCMIOObjectPropertyScopeGlobal = CMFourCC("glob");
inline constexpr CMIOObjectPropertyScope kCMIOObjectPropertyScopeWildcard = CMFourCC("****");
inline constexpr CMIOObjectPropertyScope kCMIODevicePropertyScopeInput = CMFourCC("inpt");
inline constexpr CMIOObjectPropertyScope kCMIODevicePropertyScopeOutput = CMFourCC("outp");
inline constexpr CMIOObjectPropertyScope kCMIODevicePropertyScopePlayThrough = CMFourCC("ptru");
// Master and Main share the value 0, so either names the same element.
inline constexpr CMIOObjectPropertyElement kCMIOObjectPropertyElementMaster = 0;
inline constexpr CMIOObjectPropertyElement kCMIOObjectPropertyElementMain = 0;
// The element wildcard has all bits set, unlike the scope and selector wildcards, which are
// four-character codes.
inline constexpr CMIOObjectPropertyElement kCMIOObjectPropertyElementWildcard = 0xFFFFFFFF;
// Same code as kCMIOObjectPropertyScopeWildcard, though it fills mSelector rather than mScope.
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertySelectorWildcard = CMFourCC("****");

// Class IDs are four-character codes of type CMIOClassID, distinct from the selector and scope
// types.
inline constexpr CMIOClassID kCMIOObjectClassID = CMFourCC("aobj");
inline constexpr CMIOClassID kCMIOSystemObjectClassID = CMFourCC("asys");
inline constexpr CMIOClassID kCMIOPlugInClassID = CMFourCC("aplg");
inline constexpr CMIOClassID kCMIODeviceClassID = CMFourCC("adev");
inline constexpr CMIOClassID kCMIOStreamClassID = CMFourCC("astr");
inline constexpr CMIOClassID kCMIOControlClassID = CMFourCC("actl");

// Status codes.
inline constexpr OSStatus kCMIOHardwareNoError = 0;
// Each status is a four-character code converted to OSStatus, so it can be compared directly with
// a call's return value.
inline constexpr OSStatus kCMIOHardwareNotStoppedError = OSStatus(CMFourCC("run "));
inline constexpr OSStatus kCMIOHardwareNotRunningError = OSStatus(CMFourCC("stop"));
inline constexpr OSStatus kCMIOHardwareUnspecifiedError = OSStatus(CMFourCC("what"));
inline constexpr OSStatus kCMIOHardwareUnknownPropertyError = OSStatus(CMFourCC("who?"));
inline constexpr OSStatus kCMIOHardwareBadPropertySizeError = OSStatus(CMFourCC("!siz"));
inline constexpr OSStatus kCMIOHardwareIllegalOperationError = OSStatus(CMFourCC("nope"));
inline constexpr OSStatus kCMIOHardwareBadObjectError = OSStatus(CMFourCC("!obj"));
inline constexpr OSStatus kCMIOHardwareBadDeviceError = OSStatus(CMFourCC("!dev"));
inline constexpr OSStatus kCMIOHardwareBadStreamError = OSStatus(CMFourCC("!str"));
inline constexpr OSStatus kCMIOHardwareUnsupportedOperationError = OSStatus(CMFourCC("unop"));
inline constexpr OSStatus kCMIOHardwareSuspendedBySystemError = OSStatus(CMFourCC("deny"));
inline constexpr OSStatus kCMIODeviceUnsupportedFormatError = OSStatus(CMFourCC("!dat"));
inline constexpr OSStatus kCMIODevicePermissionsError = OSStatus(CMFourCC("!hog"));
// Given as a raw number rather than a four-character code; it exceeds the int32 range, so the
// conversion makes it a negative OSStatus.
inline constexpr OSStatus kIOReturnNoDevice = OSStatus(0xE00002C0);

// Properties of every object.
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyClass = CMFourCC("clas");
// Selectors in this group fill mSelector for any object ID.
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyOwner = CMFourCC("stdv");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyCreator = CMFourCC("oplg");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyName = CMFourCC("lnam");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyManufacturer = CMFourCC("lmak");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyElementName = CMFourCC("lchn");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyOwnedObjects = CMFourCC("ownd");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyListenerAdded = CMFourCC("lisa");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyListenerRemoved = CMFourCC("lisr");

// Properties of the system object.
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyDevices = CMFourCC("dev#");
// These go with kCMIOObjectSystemObject as the object ID.
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyDefaultInputDevice =
    CMFourCC("dIn ");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyPlugInList = CMFourCC("plg#");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyProcessIsMaster = CMFourCC("mast");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyIsInitingOrExiting =
    CMFourCC("inot");

// Properties of devices.
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyPlugIn = CMFourCC("plug");
// Device selectors; a CMIODeviceID is the same type as any object ID, so the generic property
// calls take it directly.
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceUID = CMFourCC("uid ");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyModelUID = CMFourCC("muid");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyTransportType = CMFourCC("tran");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceIsAlive = CMFourCC("livn");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceHasChanged = CMFourCC("diff");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceIsRunning = CMFourCC("goin");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceIsRunningSomewhere =
    CMFourCC("gone");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceCanBeDefaultDevice =
    CMFourCC("dflt");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyHogMode = CMFourCC("oink");
// Shares its code with kCMIOStreamPropertyLatency, so only the object asked, device or stream,
// tells them apart.
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyLatency = CMFourCC("ltnc");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyStreams = CMFourCC("stm#");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyStreamConfiguration =
    CMFourCC("slay");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceMaster = CMFourCC("pmnh");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyExcludeNonDALAccess =
    CMFourCC("ixna");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyClientSyncDiscontinuity =
    CMFourCC("pmcs");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertySMPTETimeCallback = CMFourCC("tccb");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyCanProcessAVCCommand =
    CMFourCC("pavc");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyCanProcessRS422Command =
    CMFourCC("r422");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyLinkedCoreAudioDeviceUID =
    CMFourCC("plud");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyLinkedAndSyncedCoreAudioDeviceUID =
    CMFourCC("plsd");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertySuspendedByUser = CMFourCC("sbyu");
// Typed as a plain UInt32 rather than CMIOObjectPropertySelector.
inline constexpr UInt32 kIOAudioDeviceTransportTypeBuiltIn = CMFourCC("bltn");

// Properties of streams.
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDirection = CMFourCC("sdir");
// Stream selectors, used with a CMIOStreamID as the object ID.
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyTerminalType = CMFourCC("term");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyStartingChannel = CMFourCC("schn");
// Same four-character code as kCMIODevicePropertyLatency.
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyLatency = CMFourCC("ltnc");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyFormatDescription = CMFourCC("pft ");
// Differs from kCMIOStreamPropertyFormatDescription only in the last character of its code.
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyFormatDescriptions =
    CMFourCC("pfta");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyFrameRate = CMFourCC("nfrt");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyMinimumFrameRate = CMFourCC("mfrt");
// Differs from kCMIOStreamPropertyFrameRate only in the last character of its code.
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyFrameRates = CMFourCC("nfr#");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyFrameRateRanges = CMFourCC("frrg");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyNoDataTimeoutInMSec =
    CMFourCC("pmn1");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDeviceSyncTimeoutInMSec =
    CMFourCC("pmn2");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyNoDataEventCount = CMFourCC("pmn3");
inline constexpr CMIOObjectPropertySelector
    kCMIOStreamPropertyOutputBuffersNeededForThrottledPlayback = CMFourCC("miff");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyEndOfData = CMFourCC("pmed");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyClock = CMFourCC("pclk");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyCanProcessDeckCommand =
    CMFourCC("pdcd");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDeck = CMFourCC("deck");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDeckFrameNumber = CMFourCC("tcod");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDeckDropness = CMFourCC("drop");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDeckThreaded = CMFourCC("thrd");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDeckLocal = CMFourCC("locl");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDeckCueing = CMFourCC("cuec");
inline constexpr CMIOObjectPropertySelector
    kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio = CMFourCC("ipls");

// Two Float64 bounds, a minimum and a maximum.
struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
};
// Two 8-byte fields with no padding.
static_assert(sizeof(AudioValueRange) == 16);

// Three UInt32 fields; unlike the other structs here, its size is not asserted.
struct CMIOStreamDeck {
    UInt32 mStatus;
    UInt32 mState;
    UInt32 mState2;
};

using CMIOObjectPropertyListenerProc = OSStatus (*)(CMIOObjectID object_id, UInt32 number_addresses,
                                                    const CMIOObjectPropertyAddress addresses[],
                                                    void* client_data);
using CMIODeviceStreamQueueAlteredProc = void (*)(CMIOStreamID stream_id, void* token,
                                                  void* ref_con);

extern "C" {
// Returns a Boolean rather than a status, so a false result carries no reason.
Boolean CMIOObjectHasProperty(CMIOObjectID object_id, const CMIOObjectPropertyAddress* address);
// The answer goes to *is_settable, while the return value reports whether the query itself worked.
OSStatus CMIOObjectIsPropertySettable(CMIOObjectID object_id,
                                      const CMIOObjectPropertyAddress* address,
                                      Boolean* is_settable);
// Writes the number of bytes the property's data needs into *data_size. qualifier_data_size bytes
// at qualifier_data go along with the address. Calling this first gives the buffer size for
// CMIOObjectGetPropertyData.
OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID object_id,
                                       const CMIOObjectPropertyAddress* address,
                                       UInt32 qualifier_data_size, const void* qualifier_data,
                                       UInt32* data_size);
// data_size is the capacity of DATA, and *data_used reports how many bytes were written.
OSStatus CMIOObjectGetPropertyData(CMIOObjectID object_id, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifier_data_size, const void* qualifier_data,
                                   UInt32 data_size, UInt32* data_used, void* data);
// Sends data_size bytes from DATA, which is const, so the caller's buffer is not changed.
OSStatus CMIOObjectSetPropertyData(CMIOObjectID object_id, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifier_data_size, const void* qualifier_data,
                                   UInt32 data_size, const void* data);
// Listeners are called on the thread that reports the change.
OSStatus CMIOObjectAddPropertyListener(CMIOObjectID object_id,
                                       const CMIOObjectPropertyAddress* address,
                                       CMIOObjectPropertyListenerProc listener, void* client_data);
// Removes a listener added with the same object, address, proc and client_data.
OSStatus CMIOObjectRemovePropertyListener(CMIOObjectID object_id,
                                          const CMIOObjectPropertyAddress* address,
                                          CMIOObjectPropertyListenerProc listener,
                                          void* client_data);
// Takes only an ID and returns nothing, so it reports no error.
void CMIOObjectShow(CMIOObjectID object_id);
// Both the device and one of its streams are named, so a stream is started through its owning
// device.
OSStatus CMIODeviceStartStream(CMIODeviceID device_id, CMIOStreamID stream_id);
// Takes the same pair of IDs as CMIODeviceStartStream.
OSStatus CMIODeviceStopStream(CMIODeviceID device_id, CMIOStreamID stream_id);
// The queue comes back through *queue under CoreFoundation's copy rule, so the caller releases it;
// queue_altered_proc receives queue_altered_ref_con as its ref_con.
OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID stream_id,
                                   CMIODeviceStreamQueueAlteredProc queue_altered_proc,
                                   void* queue_altered_ref_con, CMSimpleQueueRef* queue);
}
