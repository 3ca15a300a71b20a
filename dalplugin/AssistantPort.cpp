#include "AssistantPort.h"

#include "AssistantClient.h"
#include "PlugInStatus.h"

namespace CMIO::DPA::Sample {

void Port::Reset(mach_port_t port) {
    if (mPort != MACH_PORT_NULL) {
        try {
            Disconnect(mPort);
        } catch (const DP::Sample::StatusError&) {
            // Already printed; the right is released all the same.
        }
        mach_port_deallocate(mach_task_self(), mPort);
    }
    mPort = port;
}

}  // namespace CMIO::DPA::Sample
