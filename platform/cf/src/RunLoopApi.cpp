/*
 * Exposes the C run-loop API on top of RunLoop. The main thread uses a single process-wide loop,
 * and each other thread gets its own loop, created on first use and released when the thread
 * exits. Mode arguments are accepted and ignored, so every call sees the same set of sources.
 * AsMutable yields null for a missing or wrong-typed object, and each call that gets null does
 * nothing or returns false or 0.
 */
#include <CoreFoundation/CFRunLoop.h>
#include <CoreFoundation/CFString.h>

#include "RunLoop.h"
#include "RunLoopSource.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

using tovra::cf::AsMutable;
using tovra::cf::RunLoop;
using tovra::cf::RunLoopSource;

namespace {

bool OnMainThread() {
    // On Linux the main thread's thread ID equals the process ID.
    return ::syscall(SYS_gettid) == ::getpid();
}

RunLoop& MainLoop() {
    static auto* loop = new RunLoop;  // lives as long as the process
    return *loop;
}

// The run loop of a thread other than the main one, released when the thread ends.
struct ThreadLoop {
    RunLoop* loop = nullptr;
    ~ThreadLoop() {
        if (loop != nullptr) loop->Release();
    }
};

RunLoop& CurrentLoop() {
    if (OnMainThread()) return MainLoop();
    thread_local ThreadLoop holder;
    // The reference from new is the one ThreadLoop releases at thread exit.
    if (holder.loop == nullptr) holder.loop = new RunLoop;
    return *holder.loop;
}

}  // namespace

extern "C" {

const CFRunLoopMode kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

CFAbsoluteTime CFAbsoluteTimeGetCurrent() {
    constexpr double kUnixToReferenceDate = 978307200.0;  // 2001-01-01 00:00:00 UTC
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // Gives seconds since the CF reference date instead of since the Unix epoch.
    return std::chrono::duration<double>(now).count() - kUnixToReferenceDate;
}

CFTypeID CFRunLoopGetTypeID() {
    return RunLoop::StaticTypeID();
}

CFRunLoopRef CFRunLoopGetCurrent() {
    return CurrentLoop().LoopRef();
}

CFRunLoopRef CFRunLoopGetMain() {
    return MainLoop().LoopRef();
}

// Each slice of 1e10 seconds has no deadline inside Run. Only a stop or an empty loop ends
// CFRunLoopRun; a timed-out or handled-source result starts another slice.
void CFRunLoopRun() {
    CFRunLoopRunResult result;
    do {
        result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, false);
    } while (result != kCFRunLoopRunStopped && result != kCFRunLoopRunFinished);
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode, CFTimeInterval seconds,
                                      Boolean return_after_source_handled) {
    return CurrentLoop().Run(seconds, return_after_source_handled);
}

void CFRunLoopStop(CFRunLoopRef rl) {
    if (auto* loop = AsMutable<RunLoop>(rl)) loop->Stop();
}

void CFRunLoopWakeUp(CFRunLoopRef rl) {
    if (auto* loop = AsMutable<RunLoop>(rl)) loop->WakeUp();
}

Boolean CFRunLoopIsWaiting(CFRunLoopRef rl) {
    auto* loop = AsMutable<RunLoop>(rl);
    return loop != nullptr && loop->Waiting();
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode) {
    auto* loop = AsMutable<RunLoop>(rl);
    auto* object = AsMutable<RunLoopSource>(source);
    if (loop != nullptr && object != nullptr) loop->Add(object);
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode) {
    auto* loop = AsMutable<RunLoop>(rl);
    auto* object = AsMutable<RunLoopSource>(source);
    if (loop != nullptr && object != nullptr) loop->Remove(object);
}

Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode) {
    auto* loop = AsMutable<RunLoop>(rl);
    auto* object = AsMutable<RunLoopSource>(source);
    return loop != nullptr && object != nullptr && loop->Contains(object);
}

CFTypeID CFRunLoopSourceGetTypeID() {
    return RunLoopSource::StaticTypeID();
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order,
                                         CFRunLoopSourceContext* context) {
    // Only version 0 contexts are accepted, and the caller owns the new source's first reference.
    if (context == nullptr || context->version != 0) return nullptr;
    return (new RunLoopSource(order, *context))->SourceRef();
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source) {
    if (auto* object = AsMutable<RunLoopSource>(source)) object->Signal();
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
    if (auto* object = AsMutable<RunLoopSource>(source)) object->Invalidate();
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source) {
    auto* object = AsMutable<RunLoopSource>(source);
    return object != nullptr && object->Valid();
}

CFIndex CFRunLoopSourceGetOrder(CFRunLoopSourceRef source) {
    auto* object = AsMutable<RunLoopSource>(source);
    // A null or non-source argument reports order 0.
    return object == nullptr ? 0 : object->Order();
}
}
