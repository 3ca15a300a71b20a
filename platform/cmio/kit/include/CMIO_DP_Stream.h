// The stream object: direction, starting channel, the format list and clock properties, and
// the is-streaming flag.
#pragma once

#include <CMIO_DP_Object.h>
#include <CMIO_DP_Property_FormatList.h>
#include <CMIO_DP_Property_Values.h>

namespace CMIO::DP {

// Device is only declared here; Stream keeps a reference to its owning device and does not need
// the full type in this header.
class Device;

// A stream of one device in one direction with exactly one channel.
// Device::GetStreamByPropertyAddress finds a stream by matching an address's element against
// GetStartingDeviceChannelNumber within the input or output list.
class Stream : public Object {
public:
    Stream(CMIOStreamID stream_id, PlugIn& plug_in, Device& owner, CMIOObjectPropertyScope scope,
           UInt32 starting_channel);
    ~Stream() override;

    void Initialize() override;
    void Teardown() override;
    virtual void Finalize() {}
    CMIOObjectID GetOwnerObjectID() const override;
    Mutex* GetObjectStateMutex() override;

    Device& GetOwningDevice() const { return device_; }
    bool IsInput() const { return is_input_; }
    CMIOObjectPropertyScope GetDevicePropertyScope() const;
    UInt32 GetStartingDeviceChannelNumber() const { return starting_channel_; }
    UInt32 GetCurrentNumberChannels() const { return 1; }
    bool Streaming() const { return is_streaming_; }
    // Sets only the flag and does not call Start or Stop; Device::StartStream returns early when
    // this flag is already true.
    void SetStreaming(bool streaming) { is_streaming_ = streaming; }

    virtual CFStringRef CopyStreamName() const { return nullptr; }
    // A null name from CopyStreamName makes Object::HasProperty report no name property for this
    // stream.
    CFStringRef CopyObjectName() const override { return CopyStreamName(); }
    virtual UInt32 GetTerminalType() const { return 0; }
    virtual UInt32 GetLatency() const { return 0; }

    // The default Start and Stop only flip the flag. Device::StartStream and StopStream read
    // Streaming() to decide whether the device is running, so an override must leave the flag
    // matching the stream's real state.
    virtual void Start() { is_streaming_ = true; }
    virtual void Stop() { is_streaming_ = false; }
    // Device::SuspendAllStreams calls this on every stream before the device is marked not alive.
    virtual void Unplug() {}
    virtual CMSimpleQueueRef CopyBufferQueue(CMIODeviceStreamQueueAlteredProc callback,
                                             void* context) = 0;
    // Called by the format list before a program's choice becomes current; throw to refuse.
    virtual bool TellHardwareToSetFormatDescription(CMFormatDescriptionRef format);
    virtual bool TellHardwareToSetFrameRate(Float64 rate);

    Property::FormatList& GetFormatList() { return format_list_; }
    Property::Clock& GetClockProperty() { return clock_; }

    bool HasProperty(const CMIOObjectPropertyAddress& address) const override;
    bool IsPropertySettable(const CMIOObjectPropertyAddress& address) const override;
    UInt32 GetPropertyDataSize(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                               const void* qualifier) const override;
    void GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifier_size,
                         const void* qualifier, UInt32 data_size, UInt32& data_used,
                         void* data) const override;

private:
    Device& device_;
    const bool is_input_;
    const UInt32 starting_channel_;
    bool is_streaming_ = false;
    Property::FormatList format_list_;
    Property::Clock clock_;
};

}  // namespace CMIO::DP
