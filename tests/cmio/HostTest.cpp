// The host side without plug-ins: stream clocks, CMIO sample-buffer attachments and property
// listeners with wildcards.
#include <CoreMediaIO/CoreMediaIO.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Before any timing event the clock answers with the host time itself, at a nanosecond timescale.
// After the two events below, host 11.5 s maps to 11.5 − 9 = 2.5 s, which is 2500000000 at that
// timescale. A later resync drops the earlier events, so only the new event sets the mapping.
TEST(StreamClock, ReadsHostTimeUntilTheFirstEventThenFollowsTheEvents) {
    CFTypeRef clock = nullptr;
    ASSERT_EQ(
        CMIOStreamClockCreate(nullptr, CFSTR("test"), nullptr, CMTimeMake(1, 10), 100, 10, &clock),
        noErr);
    // No event has been posted yet, so 5000 host units come back as value 5000 at timescale
    // 1000000000.
    CMTime before = CMIOStreamClockConvertHostTimeToDeviceTime(5000, clock);
    EXPECT_EQ(before.value, 5000);
    EXPECT_EQ(before.timescale, 1000000000);
    // Device time 1 s at host 10 s, 2 s at host 11 s: rate 1, offset -9 s.
    CMIOStreamClockPostTimingEvent(CMTimeMake(30000, 30000), 10000000000ULL, true, clock);
    // The first event passes true (resync) and this one false, so it is added to the first rather
    // than replacing it, and the two together give the rate and offset.
    CMIOStreamClockPostTimingEvent(CMTimeMake(60000, 30000), 11000000000ULL, false, clock);
    EXPECT_EQ(CMIOStreamClockConvertHostTimeToDeviceTime(11500000000ULL, clock).value, 2500000000);
    // Resynchronising forgets the old events.
    CMIOStreamClockPostTimingEvent(CMTimeMake(0, 1), 20000000000ULL, true, clock);
    // Device 0 at host 20 s is now the only reference point, so 100 ns later maps to 100 and not
    // to 11 s + 100 ns.
    EXPECT_EQ(CMIOStreamClockConvertHostTimeToDeviceTime(20000000100ULL, clock).value, 100);
    // The clock is invalidated before the test's last reference is released.
    CMIOStreamClockInvalidate(clock);
    CFRelease(clock);
}

TEST(CMIOSampleBuffer, CarriesSequenceNumberAndFlags) {
    // Fields in CMSampleTimingInfo order: duration 1/30 s, presentation time 0, no decode time.
    CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(0, 30), kCMTimeInvalid};
    CMSampleBufferRef buffer = nullptr;
    // No data buffer and no format; one sample with one timing entry and no size entries. Sequence
    // number 41 and the two discontinuity flags are stored with the buffer.
    ASSERT_EQ(CMIOSampleBufferCreate(nullptr, nullptr, nullptr, 1, 1, &timing, 0, nullptr, 41,
                                     kCMIOSampleBufferDiscontinuityFlag_BufferOverrun |
                                         kCMIOSampleBufferDiscontinuityFlag_DurationWasExtended,
                                     &buffer),
              noErr);
    EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(buffer), 41U);
    // 0x8040 is the bitwise OR of the two flags passed at creation, read back unchanged.
    EXPECT_EQ(CMIOSampleBufferGetDiscontinuityFlags(buffer), 0x8040U);
    CFRelease(buffer);
}

// Records, in arrival order, every selector delivered to one listener registration.
struct Heard {
    std::vector<CMIOObjectPropertySelector> selectors;
};

// A single notification may carry several addresses, so `count` of them add `count` entries.
// Returning noErr keeps the notification path going.
OSStatus Listen(CMIOObjectID, UInt32 count, const CMIOObjectPropertyAddress addresses[],
                void* data) {
    for (UInt32 i = 0; i < count; ++i)
        static_cast<Heard*>(data)->selectors.push_back(addresses[i].mSelector);
    return noErr;
}

// Three notifications are posted. "alive" on the object reaches only the wildcard listener,
// "running" on the object reaches both, and "running" on another ID reaches neither. That gives
// `exact` one entry and `any` two.
TEST(Listeners, MatchSelectorsAndWildcardsUntilRemoved) {
    Heard exact, any;
    CMIOObjectPropertyAddress running{kCMIODevicePropertyDeviceIsRunning,
                                      kCMIOObjectPropertyScopeGlobal,
                                      kCMIOObjectPropertyElementMain};
    CMIOObjectPropertyAddress wildcard{kCMIOObjectPropertySelectorWildcard,
                                       kCMIOObjectPropertyScopeWildcard,
                                       kCMIOObjectPropertyElementWildcard};
    // No object is created for this ID, yet adding listeners to it succeeds.
    const CMIOObjectID object = 987654;
    ASSERT_EQ(CMIOObjectAddPropertyListener(object, &running, Listen, &exact), noErr);
    ASSERT_EQ(CMIOObjectAddPropertyListener(object, &wildcard, Listen, &any), noErr);
    CMIOObjectPropertyAddress alive{kCMIODevicePropertyDeviceIsAlive,
                                    kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
    CMIOObjectPropertiesChanged(nullptr, object, 1, &alive);
    CMIOObjectPropertiesChanged(nullptr, object, 1, &running);
    CMIOObjectPropertiesChanged(nullptr, object + 1, 1, &running);
    EXPECT_EQ(exact.selectors, std::vector<CMIOObjectPropertySelector>{running.mSelector});
    EXPECT_EQ(any.selectors.size(), 2U);
    EXPECT_EQ(CMIOObjectRemovePropertyListener(object, &running, Listen, &exact), noErr);
    // The registration was already removed, so removing it again must report an error.
    EXPECT_NE(CMIOObjectRemovePropertyListener(object, &running, Listen, &exact), noErr);
    CMIOObjectPropertiesChanged(nullptr, object, 1, &running);
    // After removal the exact listener hears nothing more, so its count stays at 1.
    EXPECT_EQ(exact.selectors.size(), 1U);
    // Cleanup only. The result is not checked.
    CMIOObjectRemovePropertyListener(object, &wildcard, Listen, &any);
}

}  // namespace
