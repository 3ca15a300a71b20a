// The device as its streams see it: the kit's device plus where the assistant keeps its state.
// Streams are given this, never the plug-in's device class, so the plug-in's objects depend
// downwards only (plug-in > device > stream).
#pragma once

#include <cstdint>

#include <CMIO_DP_Device.h>
#include <mach/mach.h>

namespace CMIO::DP::Sample {

class StreamOwner : public DP::Device {
public:
    using DP::Device::Device;

    virtual uint64_t GetGUID() const = 0;
    virtual mach_port_t GetAssistantPort() const = 0;
};

}  // namespace CMIO::DP::Sample
