// The camera's input stream in a camera-using program: offers the assistant's formats,
// forwards format and rate choices, and while running receives the assistant's frames on its
// message thread and hands them to the program as timed sample buffers through a queue of 30.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <CMIO_DP_Stream.h>
#include <CMIO_MachPortThread.h>

#include "AssistantClient.h"
#include "FrameDelivery.h"
#include "FrameTypeMap.h"
#include "StreamClockTiming.h"

namespace CMIO::DP::Sample {

class StreamOwner;

class Stream : public DP::Stream {
public:
    Stream(CMIOStreamID objectID, DP::PlugIn& plugIn, StreamOwner& device,
           CMIOObjectPropertyScope scope, UInt32 startingChannel);
    ~Stream() override;

    void Initialize() override;
    void Teardown() override;
    void Finalize() override {}

    CFStringRef CopyStreamName() const override;
    UInt32 GetTerminalType() const override { return 512; }
    UInt32 GetLatency() const override { return 6; }

    void Start() override;
    void Stop() override;
    void Unplug() override {}
    CMSimpleQueueRef CopyBufferQueue(CMIODeviceStreamQueueAlteredProc callback,
                                     void* context) override;
    bool TellHardwareToSetFormatDescription(CMFormatDescriptionRef description) override;
    bool TellHardwareToSetFrameRate(Float64 rate) override;

    // The assistant reported a change of one of this stream's properties.
    void UpdatePropertyState(const CMIOObjectPropertyAddress& address, bool sendNotifications);

    // Deck commands, forwarded to the assistant.
    void DeckPlay();
    void DeckStop();
    void DeckJog(SInt32 speed);
    void DeckCueTo(Float64 frameNumber, bool playOnCue);

    bool HasProperty(const CMIOObjectPropertyAddress& address) const override;
    bool IsPropertySettable(const CMIOObjectPropertyAddress& address) const override;
    UInt32 GetPropertyDataSize(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                               const void* qualifier) const override;
    void GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                         const void* qualifier, UInt32 dataSize, UInt32& dataUsed,
                         void* data) const override;
    void SetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                         const void* qualifier, UInt32 dataSize, const void* data) override;
    void PropertyListenerAdded(const CMIOObjectPropertyAddress& address) override;
    void PropertyListenerRemoved(const CMIOObjectPropertyAddress& address) override;

    // For observers such as tests.
    const FrameTypeMap& GetFrameTypes() const { return mFrameTypes; }
    FrameDelivery& GetDelivery() { return mDelivery; }

private:
    // One row per property the assistant may report changed: how this stream refreshes it.
    using Refresh = void (Stream::*)(const DPA::Sample::StreamAddress& address, bool send);
    struct RefreshRow {
        CMIOObjectPropertySelector selector;
        Refresh refresh;
    };
    static std::span<const RefreshRow> RefreshTable();
    void RefreshFrameRates(const DPA::Sample::StreamAddress& address, bool send);
    void RefreshFrameRate(const DPA::Sample::StreamAddress& address, bool send);
    void RefreshFormat(const DPA::Sample::StreamAddress& address, bool send);
    void RefreshNoDataTimeout(const DPA::Sample::StreamAddress& address, bool send);
    void RefreshDeviceSyncTimeout(const DPA::Sample::StreamAddress& address, bool send);
    void CountNoDataEvent(const DPA::Sample::StreamAddress& address, bool send);
    void RefreshDeckCueing(const DPA::Sample::StreamAddress& address, bool send);
    void RefreshDeckTimecode(const DPA::Sample::StreamAddress& address, bool send);
    void RefreshDeck(const DPA::Sample::StreamAddress& address, bool send);
    // The no-data and deck properties, where this stream has them; otherwise unknown.
    Property::NoData& NoData();
    Property::Deck& Deck();

    static void Messages(CFMachPortRef port, void* message, CFIndex size, void* info);
    DPA::Sample::StreamAddress Address() const;
    void AddAvailableFormatDescriptions();
    void RequireMasterOrFree() const;
    void StartMessageThread();
    void Notify(CMIOObjectPropertySelector selector);

    StreamOwner& mDevice;
    std::unique_ptr<Property::NoData> mNoData;
    std::unique_ptr<Property::Deck> mDeck;
    FrameTypeMap mFrameTypes;
    DPA::Sample::FrameType mCurrentFrameType = 0;
    std::vector<CMIOObjectPropertyAddress> mDeckListeners;
    std::unique_ptr<StreamClockTiming> mClock;
    FrameDelivery mDelivery;
    MachPortThread mMessageThread;
};

}  // namespace CMIO::DP::Sample
