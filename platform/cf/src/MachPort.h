// CFMachPort: a receive right and the callout its run-loop source hands messages to.
#pragma once

#include <CoreFoundation/CFMachPort.h>
#include <tovra/cf/Object.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace tovra::cf {

class RunLoopSource;

class MachPort : public Object {
public:
    MachPort(mach_port_t port, bool owns_right, CFMachPortCallBack callout,
             const CFMachPortContext* context);
    ~MachPort() override;
    static CFTypeID StaticTypeID();
    CFMachPortRef PortRef() const { return static_cast<CFMachPortRef>(const_cast<void*>(Ref())); }

    mach_port_t Port() const { return port_; }
    const CFMachPortContext& Context() const { return context_; }
    bool Valid() const { return valid_.load(); }
    void Invalidate();
    void SetInvalidationCallBack(CFMachPortInvalidationCallBack callout);
    // A new source on the port's descriptor (retained for the caller); nullptr when invalid.
    RunLoopSource* CreateSource(CFIndex order);

private:
    void ReceiveOne();

    const mach_port_t port_;
    const bool owns_right_;
    const CFMachPortCallBack callout_;
    CFMachPortContext context_{};
    std::atomic<bool> valid_{true};
    std::mutex lock_;
    CFMachPortInvalidationCallBack on_invalidate_ = nullptr;
    std::vector<RunLoopSource*> sources_;  // retained until invalidation
};

}  // namespace tovra::cf
