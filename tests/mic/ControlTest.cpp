// Volume in scalar and decibel forms, the box's acquired flag kept in the host's storage, and the
// notices that arrive later on a queue of their own.
#include <gtest/gtest.h>

#include <cmath>

#include "DriverCalls.h"
#include "micplugin/VolumeMath.h"

using namespace mictest;
using namespace std::chrono_literals;

namespace {

// Each test starts from an acquired box. SetUp stores true under "box acquired" before reloading,
// so a box released by an earlier test on the shared host does not carry over.
class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        host.Store("box acquired", kCFBooleanTrue);
        Reload(host);
    }
    // Lives as long as the process: notices from a finished test may still arrive.
    TestHost& host = SharedHost();
};

// Reads the scalar volume, the one stored value that both volume forms set.
float Scalar(AudioObjectID control) {
    return Value<Float32>(control, Addr(Code("lcsv")));
}

// The cases fit dB = -96 + 102·s², e.g. s = 0.5 gives -96 + 25.5 = -70.5. Inputs beyond either end
// clamp to -96..6 dB or 0..1, and NaN goes to the bottom of each range.
TEST(VolumeMath, ConversionsAndClamping) {
    struct Case {
        float scalar, db;
    } cases[] = {{0.0f, -96.0f}, {1.0f, 6.0f}, {0.5f, -70.5f}, {std::sqrt(96.0f / 102.0f), 0.0f}};
    for (const Case& c : cases) {
        EXPECT_NEAR(micplugin::ScalarToDb(c.scalar), c.db, 1e-4) << c.scalar;
        EXPECT_NEAR(micplugin::DbToScalar(c.db), c.scalar, 1e-6) << c.db;
    }
    EXPECT_EQ(micplugin::ScalarToDb(-3.0f), -96.0f);
    EXPECT_EQ(micplugin::ScalarToDb(7.0f), 6.0f);
    EXPECT_EQ(micplugin::DbToScalar(-200.0f), 0.0f);
    EXPECT_EQ(micplugin::DbToScalar(40.0f), 1.0f);
    EXPECT_EQ(micplugin::ScalarToDb(NAN), -96.0f);
    EXPECT_EQ(micplugin::DbToScalar(NAN), 0.0f);
}

// Decibel and scalar sets land in the same scalar: 20 dB clamps to 1, -300 dB to 0, and a NaN
// scalar to 0.
TEST_F(Controls, VolumeSetEitherWayStoresTheClampedScalar) {
    struct Case {
        const char* selector;
        float value;
        float scalar;
    } cases[] = {
        {"lcdv", -96.0f, 0.0f}, {"lcdv", 0.0f, std::sqrt(96.0f / 102.0f)},
        {"lcdv", 20.0f, 1.0f},  {"lcdv", -300.0f, 0.0f},
        {"lcsv", 0.5f, 0.5f},   {"lcsv", 1.5f, 1.0f},
        {"lcsv", -0.1f, 0.0f},  {"lcsv", NAN, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.selector) + " " + std::to_string(c.value));
        EXPECT_EQ(Set(5, Addr(Code(c.selector)), Float32(c.value)), 0);
        EXPECT_NEAR(Scalar(5), c.scalar, 1e-6);
    }
    EXPECT_EQ(Set(5, Addr(Code("lcsv")), 0.5f), 0);
    EXPECT_NEAR(Value<Float32>(5, Addr(Code("lcdv"))), -70.5f, 1e-4);
    EXPECT_EQ(Scalar(9), 0.0f) << "the output volume is a control of its own";
    // An 8-byte Float64 is refused with the size error, while the 4-byte Float32 sets above
    // succeed.
    EXPECT_EQ(Set(5, Addr(Code("lcsv")), Float64(0.5)), kAudioHardwareBadPropertySizeError);
}

// Clear drops notices left from before. The second set passes the dB form of 0.25, so exactly two
// notices, scalar then decibel and both from the first set, show that an unchanged value notifies
// nothing.
TEST_F(Controls, VolumeChangesNotifyBothFormsOnce) {
    host.Clear();
    EXPECT_EQ(Set(9, Addr(Code("lcsv")), 0.25f), 0);
    EXPECT_EQ(Set(9, Addr(Code("lcdv")), micplugin::ScalarToDb(0.25f)), 0);  // the same value
    const auto notices = host.Notices(9);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].selector, Code("lcsv"));
    EXPECT_EQ(notices[1].selector, Code("lcdv"));
}

// The "lcsd" and "lcds" gets convert the buffer's value in place and clamp as the conversions do:
// 9 dB becomes scalar 1, and scalar 2 becomes 6 dB. A 2-byte buffer is refused.
TEST_F(Controls, ConversionsWorkInPlace) {
    Float32 v = 0.5f;
    EXPECT_EQ(Get(5, Addr(Code("lcsd")), &v, 4).status, 0);
    EXPECT_NEAR(v, -70.5f, 1e-4);
    v = 9.0f;
    EXPECT_EQ(Get(5, Addr(Code("lcds")), &v, 4).status, 0);
    EXPECT_EQ(v, 1.0f);
    v = 2.0f;
    EXPECT_EQ(Get(5, Addr(Code("lcsd")), &v, 4).status, 0);
    EXPECT_EQ(v, 6.0f);
    EXPECT_EQ(Get(5, Addr(Code("lcsd")), &v, 2).status, kAudioHardwareBadPropertySizeError);
    AudioValueRange range{};
    EXPECT_EQ(Get(5, Addr(Code("lcdr")), &range, sizeof range).status, 0);
    EXPECT_EQ(range.mMinimum, -96.0);
    EXPECT_EQ(range.mMaximum, 6.0);
    EXPECT_EQ(Scalar(5), 0.0f) << "a conversion changes nothing";
}

// Releasing the box empties both the plug-in's and the box's device lists while the plug-in still
// owns box 2. It also stores false under "box acquired", which the next Reload reads back.
TEST_F(Controls, ReleasedBoxHidesTheDeviceAndStaysReleasedAfterAReload) {
    host.Clear();
    EXPECT_EQ(Set(2, Addr(Code("bxon")), UInt32(0)), 0);
    EXPECT_TRUE(List(1, Addr(Code("dev#"))).empty());
    EXPECT_TRUE(List(2, Addr(Code("bdv#"))).empty());
    EXPECT_EQ(List(1, Addr(Code("ownd"))), std::vector<AudioObjectID>{2});
    EXPECT_EQ(Value<UInt32>(2, Addr(Code("bxon"))), 0u);

    // The test releases what Stored returns, so it owns that reference.
    CFPropertyListRef stored = host.Stored("box acquired");
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(CFGetTypeID(stored), CFBooleanGetTypeID());
    EXPECT_FALSE(CFBooleanGetValue(static_cast<CFBooleanRef>(stored)));
    CFRelease(stored);

    Reload(host);
    EXPECT_EQ(Value<UInt32>(2, Addr(Code("bxon"))), 0u);
    EXPECT_TRUE(List(1, Addr(Code("dev#"))).empty());
    EXPECT_EQ(Set(2, Addr(Code("bxon")), UInt32(1)), 0);
    Reload(host);
    EXPECT_EQ(Value<UInt32>(2, Addr(Code("bxon"))), 1u);
}

// Of these stored values only a zero number and false leave the box released, while the number 2
// and the string both read as acquired.
TEST_F(Controls, StoredNumbersAndOtherValues) {
    struct Case {
        CFPropertyListRef value;
        UInt32 acquired;
    };
    const SInt32 zero = 0, two = 2;
    CFNumberRef n0 = CFNumberCreate(nullptr, kCFNumberSInt32Type, &zero);
    CFNumberRef n2 = CFNumberCreate(nullptr, kCFNumberSInt32Type, &two);
    const Case cases[] = {{n0, 0}, {n2, 1}, {CFSTR("no"), 1}, {kCFBooleanFalse, 0}};
    for (const Case& c : cases) {
        host.Store("box acquired", c.value);
        Reload(host);
        EXPECT_EQ(Value<UInt32>(2, Addr(Code("bxon"))), c.acquired);
    }
    CFRelease(n0);
    CFRelease(n2);
}

// The box's own two notices are recorded before Set returns. The plug-in's device-list notice
// comes later on another thread, so the test waits up to 5 s for it.
TEST_F(Controls, AcquiredChangeNotifiesTheBoxAtOnceAndTheDeviceListLater) {
    host.Clear();
    EXPECT_EQ(Set(2, Addr(Code("bxon")), UInt32(0)), 0);
    const auto now = host.Notices(2);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].selector, Code("bxon"));
    EXPECT_EQ(now[1].selector, Code("bdv#"));
    Notice later{};
    ASSERT_TRUE(host.WaitFor(1, Code("dev#"), 5s, &later));
    EXPECT_NE(later.thread, std::this_thread::get_id());
    // The same value again: nothing.
    host.Clear();
    EXPECT_EQ(Set(2, Addr(Code("bxon")), UInt32(0)), 0);
    EXPECT_TRUE(host.Notices(2).empty());
}

// Identify reads back 0 right after being set to 1, and its notice comes only from another thread,
// within 6 s.
TEST_F(Controls, IdentifyIsNotifiedLaterOnAnotherThread) {
    host.Clear();
    EXPECT_EQ(Set(2, Addr(Code("iden")), UInt32(1)), 0);
    EXPECT_TRUE(host.Notices(2).empty()) << "identify is told two seconds later";
    EXPECT_EQ(Value<UInt32>(2, Addr(Code("iden"))), 0u);
    Notice later{};
    ASSERT_TRUE(host.WaitFor(2, Code("iden"), 6s, &later));
    EXPECT_NE(later.thread, std::this_thread::get_id());
}

}  // namespace
