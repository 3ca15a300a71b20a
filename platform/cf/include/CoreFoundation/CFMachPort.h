// A Mach receive right whose messages are handed to a callback by a run loop.
#pragma once

#include <CoreFoundation/CFRunLoop.h>
#include <mach/mach.h>

struct __CFMachPort;
using CFMachPortRef = __CFMachPort*;

struct CFMachPortContext {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
};

using CFMachPortCallBack = void (*)(CFMachPortRef port, void* msg, CFIndex size, void* info);
using CFMachPortInvalidationCallBack = void (*)(CFMachPortRef port, void* info);

extern "C" {
CFTypeID CFMachPortGetTypeID();
// Allocates a new receive right (with one send right under the same name).
CFMachPortRef CFMachPortCreate(CFAllocatorRef alloc, CFMachPortCallBack callout,
                               CFMachPortContext* context, Boolean* should_free_info);
// Wraps an existing receive right; the caller keeps ownership of the right.
CFMachPortRef CFMachPortCreateWithPort(CFAllocatorRef alloc, mach_port_t port,
                                       CFMachPortCallBack callout, CFMachPortContext* context,
                                       Boolean* should_free_info);
mach_port_t CFMachPortGetPort(CFMachPortRef port);
void CFMachPortGetContext(CFMachPortRef port, CFMachPortContext* context);
void CFMachPortInvalidate(CFMachPortRef port);
Boolean CFMachPortIsValid(CFMachPortRef port);
void CFMachPortSetInvalidationCallBack(CFMachPortRef port, CFMachPortInvalidationCallBack callout);
// A source that receives each message on the run loop it is added to and calls the callout with
// it; the callout owns the message's rights and out-of-line regions.
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef alloc, CFMachPortRef port,
                                                 CFIndex order);
}
