// One owner for a user reference of a send or send-once right that arrived in a message.
#pragma once

#include <utility>

#include <mach/mach.h>

namespace CMIO::DPA::Sample {

class PortRight {
public:
    PortRight() = default;
    explicit PortRight(mach_port_t name) : name_(name) {}
    ~PortRight() { Reset(); }
    PortRight(PortRight&& other) noexcept : name_(other.Release()) {}
    PortRight& operator=(PortRight&& other) noexcept {
        if (this != &other) {
            Reset();
            name_ = other.Release();
        }
        return *this;
    }
    PortRight(const PortRight&) = delete;
    PortRight& operator=(const PortRight&) = delete;

    mach_port_t Get() const { return name_; }
    explicit operator bool() const { return MACH_PORT_VALID(name_); }
    // The caller keeps the right from now on.
    mach_port_t Release() { return std::exchange(name_, MACH_PORT_NULL); }
    void Reset() {
        if (MACH_PORT_VALID(name_)) mach_port_deallocate(mach_task_self(), name_);
        name_ = MACH_PORT_NULL;
    }

private:
    mach_port_t name_ = MACH_PORT_NULL;
};

}  // namespace CMIO::DPA::Sample
