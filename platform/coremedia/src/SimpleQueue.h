// CMSimpleQueue: a ring of pointers with one producer and one consumer.
#pragma once

#include <CoreMedia/CMSimpleQueue.h>
#include <tovra/cf/Object.h>

#include <atomic>
#include <memory>

namespace tovra::cm {

class SimpleQueue : public cf::Object {
public:
    explicit SimpleQueue(int32_t capacity);
    static CFTypeID StaticTypeID();

    bool Enqueue(const void* element);  // producer only
    const void* Dequeue();              // consumer only
    const void* Head() const;           // consumer only
    void Reset();
    int32_t Capacity() const { return capacity_; }
    int32_t Count() const;

private:
    const int32_t capacity_;
    std::unique_ptr<const void*[]> slots_;
    // Monotonic counters: the consumer owns head_, the producer tail_.
    alignas(64) std::atomic<uint64_t> head_{0};
    alignas(64) std::atomic<uint64_t> tail_{0};
};

}  // namespace tovra::cm
