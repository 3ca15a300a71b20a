// The simple queue: bounded, ordered, and safe with one producer and one consumer thread.
#include <CoreMedia/CoreMedia.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace {

// Turns n into a pointer token. For n > 0 the token is non-null, as it must be: the queue refuses
// null elements and uses null to mean empty on dequeue.
const void* Token(uintptr_t n) {
    return reinterpret_cast<const void*>(n);
}

// Capacity 3: the fourth enqueue is refused and fullness reads 1.0. GetHead peeks without
// removing. Dequeues return 1, 2, 3 in order, then null once the queue is empty.
TEST(SimpleQueue, RefusesWhenFullAndKeepsOrder) {
    CMSimpleQueueRef queue = nullptr;
    ASSERT_EQ(CMSimpleQueueCreate(nullptr, 3, &queue), noErr);
    EXPECT_EQ(CMSimpleQueueGetCapacity(queue), 3);
    for (uintptr_t i = 1; i <= 3; ++i)
        EXPECT_EQ(CMSimpleQueueEnqueue(queue, Token(i)), noErr);
    EXPECT_EQ(CMSimpleQueueEnqueue(queue, Token(4)), kCMSimpleQueueError_QueueIsFull);
    EXPECT_FLOAT_EQ(CMSimpleQueueGetFullness(queue), 1.0F);
    EXPECT_EQ(CMSimpleQueueGetHead(queue), Token(1));
    for (uintptr_t i = 1; i <= 3; ++i)
        EXPECT_EQ(CMSimpleQueueDequeue(queue), Token(i));
    EXPECT_EQ(CMSimpleQueueDequeue(queue), nullptr);
    EXPECT_EQ(CMSimpleQueueGetCount(queue), 0);
    CFRelease(queue);
}

TEST(SimpleQueue, BadArguments) {
    CMSimpleQueueRef queue = nullptr;
    // A capacity of 0 is out of range, and a null output pointer is a missing parameter.
    EXPECT_EQ(CMSimpleQueueCreate(nullptr, 0, &queue), kCMSimpleQueueError_ParameterOutOfRange);
    EXPECT_EQ(CMSimpleQueueCreate(nullptr, 1, nullptr),
              kCMSimpleQueueError_RequiredParameterMissing);
    ASSERT_EQ(CMSimpleQueueCreate(nullptr, 1, &queue), noErr);
    EXPECT_EQ(CMSimpleQueueEnqueue(queue, nullptr), kCMSimpleQueueError_RequiredParameterMissing);
    EXPECT_EQ(CFGetTypeID(queue), CMSimpleQueueGetTypeID());
    CFRelease(queue);
}

// 200000 tokens pass through 30 slots. The producer retries when the queue is full, and the
// consumer yields when it is empty. Every observed count must stay within 0 to 30, and every token
// must arrive exactly once and in order.
TEST(SimpleQueue, OneProducerOneConsumerSeeEveryElementInOrder) {
    constexpr uintptr_t kCount = 200000;
    CMSimpleQueueRef queue = nullptr;
    ASSERT_EQ(CMSimpleQueueCreate(nullptr, 30, &queue), noErr);
    std::thread producer([queue] {
        for (uintptr_t i = 1; i <= kCount;) {
            if (CMSimpleQueueEnqueue(queue, Token(i)) == noErr)
                ++i;
            else
                std::this_thread::yield();
        }
    });
    uintptr_t expected = 1;
    while (expected <= kCount) {
        int32_t count = CMSimpleQueueGetCount(queue);
        ASSERT_GE(count, 0);
        ASSERT_LE(count, 30);
        const void* element = CMSimpleQueueDequeue(queue);
        if (element == nullptr) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(element, Token(expected));
        ++expected;
    }
    producer.join();
    // Everything produced was consumed before the join, so the queue is left empty.
    EXPECT_EQ(CMSimpleQueueDequeue(queue), nullptr);
    CFRelease(queue);
}

}  // namespace
