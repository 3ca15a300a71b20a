// A bounded queue of pointers for one producer thread and one consumer thread, without locks.
#pragma once

#include <CoreMedia/CMBase.h>

struct opaqueCMSimpleQueue;
using CMSimpleQueueRef = opaqueCMSimpleQueue*;

enum : OSStatus {
    kCMSimpleQueueError_AllocationFailed = -12770,
    kCMSimpleQueueError_RequiredParameterMissing = -12771,
    kCMSimpleQueueError_ParameterOutOfRange = -12772,
    kCMSimpleQueueError_QueueIsFull = -12773,
};

extern "C" {
CFTypeID CMSimpleQueueGetTypeID();
OSStatus CMSimpleQueueCreate(CFAllocatorRef allocator, int32_t capacity,
                             CMSimpleQueueRef* queue_out);
// The queue does not retain ELEMENT; a full queue refuses it.
OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element);
// NULL when empty.
const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue);
const void* CMSimpleQueueGetHead(CMSimpleQueueRef queue);
// Empties the queue; call only while neither side is using it.
OSStatus CMSimpleQueueReset(CMSimpleQueueRef queue);
int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue);
int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue);
}

// Count divided by capacity: 1.0 when full.
inline Float32 CMSimpleQueueGetFullness(CMSimpleQueueRef queue) {
    int32_t capacity = CMSimpleQueueGetCapacity(queue);
    return capacity == 0 ? 0.0F
                         : static_cast<Float32>(CMSimpleQueueGetCount(queue)) /
                               static_cast<Float32>(capacity);
}
