// The interface a CoreMediaIO plug-in exports (a COM-style function table) and the calls it makes
// on the host to create and announce its objects.
#pragma once

#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreMediaIO/CMIOHardwareObject.h>

// Only a forward declaration here: a CMIOHardwarePlugInRef points at a pointer to the function
// table, in the COM layout, so each entry is reached as (*self)->Entry(self, ...) and every entry
// gets that same pointer back as self.
struct CMIOHardwarePlugInInterface;
using CMIOHardwarePlugInRef = CMIOHardwarePlugInInterface**;

// The command bytes are mCommand, mCommandLength long. The response goes into mResponse, which
// holds at most mResponseLength bytes. mResponseUsed is the separate count of how many of those
// bytes the response actually filled.
struct CMIODeviceAVCCommand {
    UInt8* mCommand;
    UInt32 mCommandLength;
    UInt8* mResponse;
    UInt32 mResponseLength;
    UInt32 mResponseUsed;
};

// This struct has the same field layout as CMIODeviceAVCCommand. Keeping it a distinct type means
// DeviceProcessAVCCommand and DeviceProcessRS422Command cannot be handed each other's command by
// mistake.
struct CMIODeviceRS422Command {
    UInt8* mCommand;
    UInt32 mCommandLength;
    UInt8* mResponse;
    UInt32 mResponseLength;
    UInt32 mResponseUsed;
};

// IUNKNOWN_C_GUTS puts QueryInterface, AddRef and Release first. The table therefore starts like
// any CFPlugIn COM interface, and the CoreMediaIO entries must keep their order after it.
struct CMIOHardwarePlugInInterface {
    IUNKNOWN_C_GUTS;
    OSStatus (*Initialize)(CMIOHardwarePlugInRef self);
    // The host passes in the object ID it assigned to the plug-in itself; this is the alternative
    // to the plain Initialize entry.
    OSStatus (*InitializeWithObjectID)(CMIOHardwarePlugInRef self, CMIOObjectID object_id);
    OSStatus (*Teardown)(CMIOHardwarePlugInRef self);
    void (*ObjectShow)(CMIOHardwarePlugInRef self, CMIOObjectID object_id);
    Boolean (*ObjectHasProperty)(CMIOHardwarePlugInRef self, CMIOObjectID object_id,
                                 const CMIOObjectPropertyAddress* address);
    OSStatus (*ObjectIsPropertySettable)(CMIOHardwarePlugInRef self, CMIOObjectID object_id,
                                         const CMIOObjectPropertyAddress* address,
                                         Boolean* is_settable);
    // This is the first half of a two-step read: ask for the size here, allocate that many bytes,
    // then call ObjectGetPropertyData with that capacity. The qualifier bytes narrow which part of
    // the property is meant.
    OSStatus (*ObjectGetPropertyDataSize)(CMIOHardwarePlugInRef self, CMIOObjectID object_id,
                                          const CMIOObjectPropertyAddress* address,
                                          UInt32 qualifier_data_size, const void* qualifier_data,
                                          UInt32* data_size);
    // data_size is the capacity of data. data_used reports how many bytes were written, which may
    // be fewer, so a caller must trim to data_used rather than data_size.
    OSStatus (*ObjectGetPropertyData)(CMIOHardwarePlugInRef self, CMIOObjectID object_id,
                                      const CMIOObjectPropertyAddress* address,
                                      UInt32 qualifier_data_size, const void* qualifier_data,
                                      UInt32 data_size, UInt32* data_used, void* data);
    OSStatus (*ObjectSetPropertyData)(CMIOHardwarePlugInRef self, CMIOObjectID object_id,
                                      const CMIOObjectPropertyAddress* address,
                                      UInt32 qualifier_data_size, const void* qualifier_data,
                                      UInt32 data_size, const void* data);
    OSStatus (*DeviceSuspend)(CMIOHardwarePlugInRef self, CMIODeviceID device);
    OSStatus (*DeviceResume)(CMIOHardwarePlugInRef self, CMIODeviceID device);
    OSStatus (*DeviceStartStream)(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                  CMIOStreamID stream);
    OSStatus (*DeviceStopStream)(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                 CMIOStreamID stream);
    OSStatus (*DeviceProcessAVCCommand)(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                        CMIODeviceAVCCommand* command);
    OSStatus (*DeviceProcessRS422Command)(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                          CMIODeviceRS422Command* command);
    // The queue comes back through the last argument. queue_altered_proc is a callback that the
    // caller supplies together with its own queue_altered_ref_con.
    OSStatus (*StreamCopyBufferQueue)(CMIOHardwarePlugInRef self, CMIOStreamID stream,
                                      CMIODeviceStreamQueueAlteredProc queue_altered_proc,
                                      void* queue_altered_ref_con, CMSimpleQueueRef* queue);
    OSStatus (*StreamDeckPlay)(CMIOHardwarePlugInRef self, CMIOStreamID stream);
    OSStatus (*StreamDeckStop)(CMIOHardwarePlugInRef self, CMIOStreamID stream);
    OSStatus (*StreamDeckJog)(CMIOHardwarePlugInRef self, CMIOStreamID stream, SInt32 speed);
    OSStatus (*StreamDeckCueTo)(CMIOHardwarePlugInRef self, CMIOStreamID stream,
                                Float64 frame_number, Boolean play_on_cue);
};

// Type of a CoreMediaIO plug-in factory's product: 30010C1C-93BF-11D8-8B5B-000A95AF9C6A.
inline constexpr CFUUIDBytes kCMIOHardwarePlugInTypeIDBytes = {
    0x30, 0x01, 0x0C, 0x1C, 0x93, 0xBF, 0x11, 0xD8, 0x8B, 0x5B, 0x00, 0x0A, 0x95, 0xAF, 0x9C, 0x6A};
// The interface table above: B89DFB7C-A3B2-11D8-A2B7-000A95AF9C6A.
inline constexpr CFUUIDBytes kCMIOHardwarePlugInInterfaceIDBytes = {
    0xB8, 0x9D, 0xFB, 0x7C, 0xA3, 0xB2, 0x11, 0xD8, 0xA2, 0xB7, 0x00, 0x0A, 0x95, 0xAF, 0x9C, 0x6A};
// This builds a CFUUIDRef from the same sixteen bytes as kCMIOHardwarePlugInTypeIDBytes, so the
// two must be changed together. A UUID obtained with CFUUIDGetConstantUUIDWithBytes is a constant
// and is not released.
#define kCMIOHardwarePlugInTypeID                                                                 \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x30, 0x01, 0x0C, 0x1C, 0x93, 0xBF, 0x11, 0xD8, 0x8B, \
                                   0x5B, 0x00, 0x0A, 0x95, 0xAF, 0x9C, 0x6A)
// This must carry the same bytes as kCMIOHardwarePlugInInterfaceIDBytes, or interface lookups by
// the two forms will disagree.
#define kCMIOHardwarePlugInInterfaceID                                                            \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0xB8, 0x9D, 0xFB, 0x7C, 0xA3, 0xB2, 0x11, 0xD8, 0xA2, \
                                   0xB7, 0x00, 0x0A, 0x95, 0xAF, 0x9C, 0x6A)

extern "C" {
// A new object ID of CLASS_ID owned by OWNER; it is unknown to programs until published.
OSStatus CMIOObjectCreate(CMIOHardwarePlugInRef owning_plug_in, CMIOObjectID owner,
                          CMIOClassID class_id, CMIOObjectID* object_id);
// Publication and death are reported in one batch for objects owned by owner. Each array is read
// for exactly as many IDs as its count, and a count of 0 lets that array go unused.
OSStatus CMIOObjectsPublishedAndDied(CMIOHardwarePlugInRef owning_plug_in, CMIOObjectID owner,
                                     UInt32 number_published, const CMIOObjectID published[],
                                     UInt32 number_dead, const CMIOObjectID dead[]);
// This tells the host that the listed addresses of object_id changed. number_addresses gives how
// many entries of addresses are read.
OSStatus CMIOObjectPropertiesChanged(CMIOHardwarePlugInRef owning_plug_in, CMIOObjectID object_id,
                                     UInt32 number_addresses,
                                     const CMIOObjectPropertyAddress addresses[]);
}
