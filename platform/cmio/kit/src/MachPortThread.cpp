#include <CMIO_MachPortThread.h>

namespace CMIO {

MachPortThread::~MachPortThread() {
    Stop();
}

void MachPortThread::Start(CFMachPortCallBack callback, void* context) {
    Stop();
    stop_.store(false);
    state_.store(kStarting);
    thread_ = std::thread([this, callback, context] { Run(callback, context); });
}

void MachPortThread::Run(CFMachPortCallBack callback, void* context) {
    CFMachPortContext port_context{0, context, nullptr, nullptr, nullptr};
    CFMachPortRef port = CFMachPortCreate(nullptr, callback, &port_context, nullptr);
    CFRunLoopSourceRef source =
        port == nullptr ? nullptr : CFMachPortCreateRunLoopSource(nullptr, port, 0);
    if (source == nullptr) {
        if (port != nullptr) CFRelease(port);
        state_.store(kFailed);
        return;
    }
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    port_.store(CFMachPortGetPort(port));
    // Retained until Stop has joined: Stop may still wake it while the thread ends.
    run_loop_.store(static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(CFRunLoopGetCurrent()))));
    state_.store(kRunning);
    while (!stop_.load())
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, false);
    port_.store(MACH_PORT_NULL);
    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
    CFMachPortInvalidate(port);
    CFRelease(port);
    state_.store(kStopped);
}

void MachPortThread::Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    // The loop checks the flag at least once a second; waking it makes the stop immediate.
    if (CFRunLoopRef loop = run_loop_.load()) {
        CFRunLoopStop(loop);
        CFRunLoopWakeUp(loop);
    }
    thread_.join();
    if (CFRunLoopRef loop = run_loop_.exchange(nullptr)) CFRelease(loop);
}

}  // namespace CMIO
