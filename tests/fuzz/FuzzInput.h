// Bounded reading of a fuzz input: every read past the end yields zeros, so a harness can take
// what it needs from any input without checking lengths first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace tovra_fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    template <typename T>
    T Take() {
        static_assert(std::is_trivially_copyable_v<T>);
        T v{};
        const size_t n = std::min(sizeof(T), Left());
        if (n) std::memcpy(&v, data_ + used_, n);
        used_ += n;
        return v;
    }
    // A value in [0, n); 0 when n is 0.
    uint32_t Below(uint32_t n) { return n ? Take<uint32_t>() % n : 0; }
    uint8_t Byte() { return Take<uint8_t>(); }
    // Up to N bytes.
    std::span<const uint8_t> Bytes(size_t n) {
        n = std::min(n, Left());
        std::span<const uint8_t> s(data_ + used_, n);
        used_ += n;
        return s;
    }
    std::span<const uint8_t> Rest() { return Bytes(Left()); }
    size_t Left() const { return size_ - used_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t used_ = 0;
};

}  // namespace tovra_fuzz
