// Bounds-checked reading and writing of little-endian records in untrusted byte buffers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

static_assert(std::endian::native == std::endian::little,
              "wire and shared-memory records are little-endian and copied as they stand");

namespace bytes {

// Reads trivially copyable values at explicit offsets; a read past the end fails instead of
// touching memory that was not received.
class ByteReader {
public:
    ByteReader(const void* data, size_t size)
        : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}
    explicit ByteReader(std::span<const uint8_t> s) : ByteReader(s.data(), s.size()) {}

    size_t size() const { return size_; }
    const uint8_t* data() const { return data_; }

    bool Has(size_t offset, size_t len) const { return offset <= size_ && len <= size_ - offset; }

    template <typename T>
    bool Read(size_t offset, T& out) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!Has(offset, sizeof(T))) return false;
        std::memcpy(&out, data_ + offset, sizeof(T));
        return true;
    }

    // Copies the received prefix of a record and zero-fills the rest: fields beyond what was
    // received read as absent (zero), never as stale memory.
    template <typename T>
    size_t ReadPrefix(T& out) const {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memset(&out, 0, sizeof(T));
        size_t n = size_ < sizeof(T) ? size_ : sizeof(T);
        if (n) std::memcpy(&out, data_, n);
        return n;
    }

    std::span<const uint8_t> Tail(size_t offset) const {
        if (offset >= size_) return {};
        return {data_ + offset, size_ - offset};
    }

private:
    const uint8_t* data_;
    size_t size_;
};

// Appends records to a caller's buffer without ever writing past its capacity.
class ByteWriter {
public:
    ByteWriter(void* data, size_t capacity) : data_(static_cast<uint8_t*>(data)), cap_(capacity) {}

    template <typename T>
    bool Write(size_t offset, const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (offset > cap_ || sizeof(T) > cap_ - offset) return false;
        std::memcpy(data_ + offset, &value, sizeof(T));
        return true;
    }

    bool WriteBytes(size_t offset, const void* src, size_t len) {
        if (offset > cap_ || len > cap_ - offset) return false;
        if (len) std::memcpy(data_ + offset, src, len);
        return true;
    }

private:
    uint8_t* data_;
    size_t cap_;
};

}  // namespace bytes
