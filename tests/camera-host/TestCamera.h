// A camera plug-in for the hosting tests, built on the kit: one device with one input stream
// whose frames a generator thread makes (YUYV, a grey ramp that moves with the frame number).
#pragma once

#include <CMIO_DP_Device.h>
#include <CMIO_DP_PlugIn.h>
#include <CMIO_DP_Stream.h>

#include <atomic>
#include <memory>
#include <thread>

namespace testcamera {

class Stream : public CMIO::DP::Stream {
public:
    Stream(CMIOStreamID id, CMIO::DP::PlugIn& plug_in, CMIO::DP::Device& device);
    ~Stream() override;

    void Initialize() override;
    void Teardown() override;
    CFStringRef CopyStreamName() const override;
    void Start() override;
    void Stop() override;
    CMSimpleQueueRef CopyBufferQueue(CMIODeviceStreamQueueAlteredProc callback,
                                     void* context) override;

private:
    void Generate();
    void Deliver(UInt64 number);

    CMSimpleQueueRef queue_ = nullptr;
    std::atomic<CMIODeviceStreamQueueAlteredProc> callback_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<bool> running_{false};
    std::thread generator_;
    UInt32 pending_flags_ = 0;
    UInt64 sequence_ = ~UInt64{0};
};

class Device : public CMIO::DP::Device {
public:
    Device(CMIO::DP::PlugIn& plug_in, CMIODeviceID id);
    void Initialize() override;
    void Teardown() override;
    CFStringRef CopyDeviceName() const override { return CFSTR("Test Camera"); }
    // Names the maker only when the plug-in finds its own bundle among the loaded ones.
    CFStringRef CopyDeviceManufacturerName() const override;
    CFStringRef CopyDeviceUID() const override { return CFSTR("test-camera-1"); }
    CFStringRef CopyModelUID() const override { return CFSTR("TestCamera:0:0"); }
    UInt32 GetTransportType() const override { return kIOAudioDeviceTransportTypeBuiltIn; }

private:
    std::unique_ptr<Stream> stream_;
};

class PlugIn : public CMIO::DP::PlugIn {
public:
    explicit PlugIn(CFUUIDRef type);
    void InitializeWithObjectID(CMIOObjectID object_id) override;
    void Teardown() override;
    CFStringRef CopyObjectName() const override { return CFSTR("com.tovra.test.camera"); }

private:
    std::unique_ptr<Device> device_;
};

}  // namespace testcamera
