/*
 * MachReceivePort creates its CFMachPort with the caller's callback and context at construction
 * and throws kCMIOHardwareUnspecifiedError on failure. The run-loop source is made on the first
 * request and kept; destruction invalidates and releases the source before the port.
 */
#include <CMIO_Exception.h>
#include <CMIO_MachReceivePort.h>

namespace CMIO {

MachReceivePort::MachReceivePort(CFMachPortCallBack callback, void* context) {
    CFMachPortContext port_context{0, context, nullptr, nullptr, nullptr};
    port_ = CFMachPortCreate(nullptr, callback, &port_context, nullptr);
    ThrowIfNot(port_ != nullptr, kCMIOHardwareUnspecifiedError);
}

MachReceivePort::~MachReceivePort() {
    if (source_ != nullptr) {
        CFRunLoopSourceInvalidate(source_);
        CFRelease(source_);
    }
    CFMachPortInvalidate(port_);
    CFRelease(port_);
}

CFRunLoopSourceRef MachReceivePort::GetRunLoopSource() {
    // Repeated calls return the same source; a failed creation leaves source_ null, so the next
    // call tries again.
    if (source_ == nullptr) source_ = CFMachPortCreateRunLoopSource(nullptr, port_, 0);
    ThrowIfNot(source_ != nullptr, kCMIOHardwareUnspecifiedError);
    return source_;
}

}  // namespace CMIO
