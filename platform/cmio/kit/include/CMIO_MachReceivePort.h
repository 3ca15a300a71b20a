// A receive right wrapped in a CFMachPort, with its callback and a run-loop source made on demand.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

namespace CMIO {

class MachReceivePort {
public:
    MachReceivePort(CFMachPortCallBack callback, void* context);
    ~MachReceivePort();
    MachReceivePort(const MachReceivePort&) = delete;
    MachReceivePort& operator=(const MachReceivePort&) = delete;

    mach_port_t GetPort() const { return CFMachPortGetPort(port_); }
    CFMachPortRef GetCFMachPort() const { return port_; }
    CFRunLoopSourceRef GetRunLoopSource();

private:
    CFMachPortRef port_;
    CFRunLoopSourceRef source_ = nullptr;
};

}  // namespace CMIO
