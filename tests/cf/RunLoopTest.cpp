// Run loops: signalled sources and Mach port sources run on the thread that runs the loop.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Written by the port callback on the loop thread. The test reads it only after joining that
// thread.
struct Seen {
    std::atomic<int> calls{0};
    std::thread::id thread;
    mach_msg_id_t id = 0;
};

void OnMessage(CFMachPortRef, void* msg, CFIndex size, void* info) {
    auto* seen = static_cast<Seen*>(info);
    auto* header = static_cast<mach_msg_header_t*>(msg);
    EXPECT_GE(size, static_cast<CFIndex>(sizeof(mach_msg_header_t)));
    seen->id = header->msgh_id;
    seen->thread = std::this_thread::get_id();
    seen->calls.fetch_add(1);
    // This runs on the loop's own thread, so the current loop is the runner's, and stopping it
    // ends the 10-second run early.
    CFRunLoopStop(CFRunLoopGetCurrent());
}

void SendEmpty(mach_port_t port, mach_msg_id_t id) {
    mach_msg_header_t header{};
    // Header-only message with a copied send right and no reply port. A 1000 ms send timeout keeps
    // a full port from blocking the test.
    header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    header.msgh_size = sizeof header;
    header.msgh_remote_port = port;
    header.msgh_id = id;
    // ASSERT in a void helper returns only from the helper, not from the test.
    ASSERT_EQ(mach_msg(&header, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof header, 0, MACH_PORT_NULL,
                       1000, MACH_PORT_NULL),
              MACH_MSG_SUCCESS);
}

TEST(RunLoop, MachPortMessagesRunOnTheLoopsThread) {
    Seen seen;
    CFMachPortContext context{0, &seen, nullptr, nullptr, nullptr};
    CFMachPortRef port = CFMachPortCreate(nullptr, OnMessage, &context, nullptr);
    ASSERT_NE(port, nullptr);
    std::thread::id loop_thread;
    std::atomic<bool> ready{false};
    std::thread runner([&] {
        loop_thread = std::this_thread::get_id();
        CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(nullptr, port, 0);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
        // Set after the source is registered, so the message goes out to a port the loop already
        // watches.
        ready.store(true);
        CFRunLoopRunResult result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false);
        // kCFRunLoopRunStopped shows that the callback's stop ended the run, rather than the
        // 10-second timeout.
        EXPECT_EQ(result, kCFRunLoopRunStopped);
        CFRelease(source);
    });
    while (!ready.load())
        std::this_thread::yield();
    SendEmpty(CFMachPortGetPort(port), 1234);
    runner.join();
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(seen.id, 1234);
    EXPECT_EQ(seen.thread, loop_thread);
    CFMachPortInvalidate(port);
    EXPECT_FALSE(CFMachPortIsValid(port));
    CFRelease(port);
}

void Perform(void* info) {
    static_cast<std::atomic<int>*>(info)->fetch_add(1);
}

TEST(RunLoop, SignalledSourcePerformsOnceAndRunReturnsAfterIt) {
    std::atomic<int> performed{0};
    CFRunLoopSourceContext context{};
    context.info = &performed;
    context.perform = Perform;
    std::thread runner([&] {
        CFRunLoopSourceRef source = CFRunLoopSourceCreate(nullptr, 0, &context);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
        // With a zero timeout and no signalled source, the run times out. Once the source is
        // signalled, a run that returns after handling one source reports it.
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunTimedOut);
        CFRunLoopSourceSignal(source);
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunHandledSource);
        CFRunLoopSourceInvalidate(source);
        // Invalidating the only source empties the mode, so the run finishes at once instead of
        // waiting 10 seconds.
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunFinished);
        CFRelease(source);
    });
    runner.join();
    EXPECT_EQ(performed.load(), 1);
}

TEST(RunLoop, StopFromAnotherThreadEndsRun) {
    std::atomic<CFRunLoopRef> loop{nullptr};
    CFRunLoopSourceContext context{};
    std::thread runner([&] {
        // The source never fires. It only keeps the mode non-empty, so the run waits instead of
        // finishing.
        CFRunLoopSourceRef source = CFRunLoopSourceCreate(nullptr, 0, &context);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
        loop.store(CFRunLoopGetCurrent());
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, false), kCFRunLoopRunStopped);
        CFRelease(source);
    });
    // Waits until the loop is published and actually sleeping, so the stop lands while the run is
    // in progress.
    while (loop.load() == nullptr || !CFRunLoopIsWaiting(loop.load()))
        std::this_thread::yield();
    CFRunLoopStop(loop.load());
    runner.join();
}

}  // namespace
