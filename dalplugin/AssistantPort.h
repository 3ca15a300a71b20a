// The plug-in's connection to the assistant: a send right to its per-client port. Replacing it
// says goodbye on the old connection first.
#pragma once

#include <mach/mach.h>

namespace CMIO::DPA::Sample {

class Port {
public:
    Port() = default;
    explicit Port(mach_port_t port) : mPort(port) {}
    ~Port() { Reset(); }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    mach_port_t Get() const { return mPort; }
    operator mach_port_t() const { return mPort; }

    // Disconnects and releases the held right (failures are only reported: the assistant may
    // be gone), then holds `port`.
    void Reset(mach_port_t port = MACH_PORT_NULL);

private:
    mach_port_t mPort = MACH_PORT_NULL;
};

}  // namespace CMIO::DPA::Sample
