// Per-thread event loops with signalled sources. Every mode name runs the same set of sources:
// the callers of this layer use one mode at a time.
#pragma once

#include <CoreFoundation/CFBase.h>

struct __CFRunLoop;
using CFRunLoopRef = __CFRunLoop*;
struct __CFRunLoopSource;
using CFRunLoopSourceRef = __CFRunLoopSource*;
using CFRunLoopMode = CFStringRef;
using CFTimeInterval = double;
using CFAbsoluteTime = CFTimeInterval;

using CFRunLoopRunResult = SInt32;
// Why CFRunLoopRunInMode returned: no sources left, CFRunLoopStop was called, the given seconds
// ran out, or one source ran while return_after_source_handled was set.
enum : CFRunLoopRunResult {
    kCFRunLoopRunFinished = 1,
    kCFRunLoopRunStopped = 2,
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4,
};

// Passed to CFRunLoopSourceCreate. schedule runs when the source is added to a run loop and cancel
// when it is removed.
struct CFRunLoopSourceContext {
    CFIndex version;  // 0: signalled sources
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
    Boolean (*equal)(const void* info1, const void* info2);
    CFHashCode (*hash)(const void* info);
    void (*schedule)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
    void (*cancel)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
    // Called on the run loop's thread after CFRunLoopSourceSignal has marked the source.
    void (*perform)(void* info);
};

extern "C" {
extern const CFRunLoopMode kCFRunLoopDefaultMode;
extern const CFRunLoopMode kCFRunLoopCommonModes;

CFAbsoluteTime CFAbsoluteTimeGetCurrent();

CFTypeID CFRunLoopGetTypeID();
CFRunLoopRef CFRunLoopGetCurrent();
// The run loop of the process's main thread.
CFRunLoopRef CFRunLoopGetMain();
void CFRunLoopRun();
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds,
                                      Boolean return_after_source_handled);
void CFRunLoopStop(CFRunLoopRef rl);
void CFRunLoopWakeUp(CFRunLoopRef rl);
Boolean CFRunLoopIsWaiting(CFRunLoopRef rl);
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);

CFTypeID CFRunLoopSourceGetTypeID();
// Among sources that are signalled together, the one with the lower order runs first.
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef alloc, CFIndex order,
                                         CFRunLoopSourceContext* context);
// Only marks the source as ready. A run loop that is already waiting may need CFRunLoopWakeUp
// before it notices.
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source);
CFIndex CFRunLoopSourceGetOrder(CFRunLoopSourceRef source);
}
