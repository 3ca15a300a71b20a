// One owner for a region of virtual memory that travels out of line in Mach messages: memory
// the assistant allocates for a reply, or memory that arrived with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <mach/mach.h>

namespace CMIO::DPA::Sample {

class VMRegion {
public:
    VMRegion() = default;
    ~VMRegion() { Reset(); }
    VMRegion(VMRegion&& other) noexcept;
    VMRegion& operator=(VMRegion&& other) noexcept;
    VMRegion(const VMRegion&) = delete;
    VMRegion& operator=(const VMRegion&) = delete;

    // Zero-filled, page-aligned memory of `size` bytes (none for 0). Answers the kernel code.
    static kern_return_t Allocate(size_t size, VMRegion& out);
    // Takes over memory that arrived out of line (`size` as the descriptor gave it).
    static VMRegion Adopt(void* address, size_t size);

    void* Data() const { return address_; }
    size_t Size() const { return size_; }
    std::span<const uint8_t> Bytes() const {
        return {static_cast<const uint8_t*>(address_), size_};
    }
    std::span<uint8_t> WritableBytes() { return {static_cast<uint8_t*>(address_), size_}; }

    // Read-only memory travels without a copy; writing it again gives private pages when a
    // message still shows the old ones. Answers the kernel code.
    kern_return_t Protect(bool writable);

    // Gives the memory up to a message that deallocates it when sent.
    void* Release();
    void Reset();

private:
    VMRegion(void* address, size_t size) : address_(address), size_(size) {}
    void* address_ = nullptr;
    size_t size_ = 0;
};

}  // namespace CMIO::DPA::Sample
