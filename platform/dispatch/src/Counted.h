// Reference counting shared by every dispatch object.
#pragma once

#include <dispatch/dispatch.h>

#include <atomic>

namespace tovra::dispatch {

template <class Base>
class Counted : public Base {
public:
    void Retain() override {
        if (!immortal_) refs_.fetch_add(1, std::memory_order_relaxed);
    }
    void Release() override {
        // The thread whose decrement takes the count from 1 to 0 deletes the object; acq_rel makes
        // other releasers' earlier writes visible to the destructor.
        if (!immortal_ && refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    void* Context() const { return context_.load(); }
    void SetContext(void* context) { context_.store(context); }

protected:
    void MakeImmortal() { immortal_ = true; }

private:
    std::atomic<long> refs_{1};
    // Set only through MakeImmortal; such objects ignore Retain and Release.
    bool immortal_ = false;
    std::atomic<void*> context_{nullptr};
};

}  // namespace tovra::dispatch
