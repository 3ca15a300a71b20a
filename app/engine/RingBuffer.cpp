/*
 * Byte ring over one fixed array: readPos_ and writePos_ wrap modulo capacity_, and fill_ tells a
 * full ring from an empty one when the two positions meet.
 */
#include "RingBuffer.h"

#include <algorithm>
#include <cstring>

RingBuffer::RingBuffer(size_t capacity)
    : capacity_(capacity), storage_(std::make_unique<char[]>(capacity)) {}

RingBuffer::~RingBuffer() = default;

size_t RingBuffer::write(const char* data, size_t length) {
    const size_t n = std::min(length, Free());
    // Returning here also keeps a zero-capacity ring from reaching the modulo below.
    if (n == 0) return 0;
    // Copies up to the array's end, then the rest from its start. Example: capacity 8, writePos_
    // 6, 5 bytes: 2 go to 6..7, 3 to 0..2, and writePos_ becomes 3.
    const size_t first = std::min(n, capacity_ - writePos_);
    std::memcpy(storage_.get() + writePos_, data, first);
    std::memcpy(storage_.get(), data + first, n - first);
    writePos_ = (writePos_ + n) % capacity_;
    fill_ += n;
    return n;
}

size_t RingBuffer::read(char* data, size_t length) {
    const size_t n = std::min(length, fill_);
    if (n == 0) return 0;
    const size_t first = std::min(n, capacity_ - readPos_);
    std::memcpy(data, storage_.get() + readPos_, first);
    std::memcpy(data + first, storage_.get(), n - first);
    readPos_ = (readPos_ + n) % capacity_;
    fill_ -= n;
    return n;
}

size_t RingBuffer::skip(size_t length) {
    const size_t n = std::min(length, fill_);
    if (n == 0) return 0;
    readPos_ = (readPos_ + n) % capacity_;
    fill_ -= n;
    return n;
}
