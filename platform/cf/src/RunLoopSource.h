// CFRunLoopSource: either signalled (version 0) or watching a descriptor for the Mach port layer.
#pragma once

#include <CoreFoundation/CFRunLoop.h>
#include <tovra/cf/Object.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace tovra::cf {

class RunLoop;

class RunLoopSource : public Object {
public:
    RunLoopSource(CFIndex order, const CFRunLoopSourceContext& context);
    // A source that calls ON_READABLE on its run loop's thread while FD polls readable.
    RunLoopSource(CFIndex order, int fd, std::function<void()> on_readable);
    ~RunLoopSource() override;
    static CFTypeID StaticTypeID();
    CFRunLoopSourceRef SourceRef() const {
        return static_cast<CFRunLoopSourceRef>(const_cast<void*>(Ref()));
    }

    CFIndex Order() const { return order_; }
    int Fd() const { return fd_; }
    bool Valid() const { return valid_.load(); }
    void Invalidate();

    void Signal();
    // Clears the signal and performs when it was set; false when nothing was done.
    bool PerformIfSignalled();
    void Readable();

    void Attach(RunLoop* loop);
    void Detach(RunLoop* loop);

private:
    const CFIndex order_;
    CFRunLoopSourceContext context_{};
    const int fd_ = -1;
    std::function<void()> on_readable_;
    std::atomic<bool> valid_{true};
    std::atomic<bool> signalled_{false};
    std::mutex loops_lock_;
    std::vector<RunLoop*> loops_;
};

}  // namespace tovra::cf
