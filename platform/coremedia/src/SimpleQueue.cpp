/*
 * Implements a bounded single-producer, single-consumer queue of pointers and its C calls. head_
 * and tail_ only grow; an element's slot is its counter modulo capacity, and the queue is empty
 * when they are equal and full when they differ by capacity. Each side publishes with a release
 * store that the other side reads with an acquire load. A slot is thus written before the consumer
 * can see it and read before the producer can reuse it.
 */
#include "SimpleQueue.h"

#include <algorithm>

namespace tovra::cm {

// The trailing () fills every slot with null.
SimpleQueue::SimpleQueue(int32_t capacity)
    : Object(StaticTypeID()), capacity_(capacity), slots_(new const void*[capacity]()) {}

CFTypeID SimpleQueue::StaticTypeID() {
    static const CFTypeID id = cf::RegisterType("CMSimpleQueue");
    return id;
}

bool SimpleQueue::Enqueue(const void* element) {
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    // Example: capacity 4 with head 5 and tail 9 is full; with head 6 the element goes to slot 9 %
    // 4 = 1.
    if (tail - head_.load(std::memory_order_acquire) >= static_cast<uint64_t>(capacity_))
        return false;
    slots_[tail % capacity_] = element;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
}

const void* SimpleQueue::Dequeue() {
    uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return nullptr;
    const void* element = slots_[head % capacity_];
    head_.store(head + 1, std::memory_order_release);
    return element;
}

const void* SimpleQueue::Head() const {
    uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return nullptr;
    return slots_[head % capacity_];
}

void SimpleQueue::Reset() {
    // Drops every queued element by moving head up to tail; the pointers themselves are not freed.
    head_.store(tail_.load(std::memory_order_acquire), std::memory_order_release);
}

int32_t SimpleQueue::Count() const {
    // Read head first: a third thread may see the producer run ahead, never a negative count.
    uint64_t head = head_.load(std::memory_order_acquire);
    uint64_t tail = tail_.load(std::memory_order_acquire);
    // Clamped to capacity in case the two loads see counters from different moments.
    return static_cast<int32_t>(std::min<uint64_t>(tail - head, capacity_));
}

}  // namespace tovra::cm

using tovra::cm::SimpleQueue;

namespace {

SimpleQueue* QueueOf(CMSimpleQueueRef queue) {
    return tovra::cf::AsMutable<SimpleQueue>(queue);
}

}  // namespace

extern "C" {

CFTypeID CMSimpleQueueGetTypeID() {
    return SimpleQueue::StaticTypeID();
}

OSStatus CMSimpleQueueCreate(CFAllocatorRef, int32_t capacity, CMSimpleQueueRef* queue_out) {
    if (queue_out == nullptr) return kCMSimpleQueueError_RequiredParameterMissing;
    // A zero capacity would make the modulo in Enqueue divide by zero.
    if (capacity <= 0) return kCMSimpleQueueError_ParameterOutOfRange;
    auto* queue = new SimpleQueue(capacity);
    *queue_out = static_cast<CMSimpleQueueRef>(const_cast<void*>(queue->Ref()));
    return noErr;
}

OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element) {
    auto* object = QueueOf(queue);
    // Null is refused because Dequeue and Head return null to mean empty.
    if (object == nullptr || element == nullptr)
        return kCMSimpleQueueError_RequiredParameterMissing;
    return object->Enqueue(element) ? noErr : kCMSimpleQueueError_QueueIsFull;
}

const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue) {
    auto* object = QueueOf(queue);
    return object == nullptr ? nullptr : object->Dequeue();
}

const void* CMSimpleQueueGetHead(CMSimpleQueueRef queue) {
    auto* object = QueueOf(queue);
    return object == nullptr ? nullptr : object->Head();
}

OSStatus CMSimpleQueueReset(CMSimpleQueueRef queue) {
    auto* object = QueueOf(queue);
    if (object == nullptr) return kCMSimpleQueueError_RequiredParameterMissing;
    object->Reset();
    return noErr;
}

int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue) {
    auto* object = QueueOf(queue);
    return object == nullptr ? 0 : object->Capacity();
}

int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue) {
    auto* object = QueueOf(queue);
    return object == nullptr ? 0 : object->Count();
}
}
