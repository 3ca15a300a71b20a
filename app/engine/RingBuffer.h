// Fixed-capacity byte ring: the decoder's queue of packet payloads in arrival order. Not
// synchronised; the owner guards it.
#pragma once

#include <cstddef>
#include <memory>

class RingBuffer {
public:
    explicit RingBuffer(size_t capacity);
    ~RingBuffer();
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Stores as much of data as fits; returns the number of bytes stored.
    size_t write(const char* data, size_t length);
    // Takes up to length of the oldest bytes; returns the number of bytes taken.
    size_t read(char* data, size_t length);
    // Drops up to length of the oldest bytes; returns the number dropped.
    size_t skip(size_t length);

    size_t Capacity() const { return capacity_; }
    size_t Fill() const { return fill_; }
    size_t Free() const { return capacity_ - fill_; }
    size_t ReadPosition() const { return readPos_; }
    size_t WritePosition() const { return writePos_; }

private:
    size_t readPos_ = 0;
    size_t writePos_ = 0;
    size_t fill_ = 0;
    size_t capacity_;
    std::unique_ptr<char[]> storage_;
};
