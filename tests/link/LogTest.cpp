// The clock, the reporter, the diagnostics text forms and the application's error log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <QSettings>
#include <cstring>

#include <string>
#include <thread>

#include "LinkTestUtil.h"
#include "app/link/ErrorLog.h"
#include "common/ClockAndErrors.h"

using linktest::TakeError;

// The first reading must be under one second, and 1000 readings in a row must never go backwards.
// After a 20 ms sleep the reading must be larger than the first.
TEST(Log, GetTimeStartsNearZeroAndGrows) {
    const double first = GetTime();
    EXPECT_LT(first, 1.0);
    double prev = first;
    for (int i = 0; i < 1000; ++i) {
        const double t = GetTime();
        EXPECT_GE(t, prev);
        prev = t;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(GetTime(), first);
}

// Each of the 16 bytes becomes two upper-case hex digits, giving 32 characters. For example, 0xAB
// then 0xcd gives "ABCD". A null uid gives "NULL".
TEST(Log, Uid2Str) {
    uint8_t uid[16] = {1};
    EXPECT_STREQ(Uid2Str(uid), ("01" + std::string(30, '0')).c_str());
    const uint8_t mixed[16] = {0xAB, 0xcd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
    EXPECT_EQ(std::string(Uid2Str(mixed)), "ABCD" + std::string(26, '0') + "FF");
    EXPECT_STREQ(Uid2Str(nullptr), "NULL");
}

// The port is appended only when it is nonzero. IPv6 also shows the scope id as "if=", and any
// other family gives "Unknown AF".
TEST(Log, Ip2Str) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.20", &a.sin_addr);
    a.sin_port = htons(4699);
    EXPECT_STREQ(Ip2Str(reinterpret_cast<sockaddr*>(&a)), "192.168.1.20, port=4699");
    a.sin_port = 0;
    EXPECT_STREQ(Ip2Str(reinterpret_cast<sockaddr*>(&a)), "192.168.1.20");

    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &b.sin6_addr);
    b.sin6_scope_id = 3;
    b.sin6_port = htons(4699);
    EXPECT_STREQ(Ip2Str(reinterpret_cast<sockaddr*>(&b)), "fe80::1, if=3, port=4699");

    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_STREQ(Ip2Str(&other), "Unknown AF");
}

// While an error is pending, later ones are dropped. Taking the error clears the slot, so the next
// error is stored again, always with the "q:" prefix.
TEST(ErrorLog, FirstErrorIsKeptUntilCollected) {
    TakeError();
    MyErr("so", 197);
    EXPECT_EQ(TakeError(), "q:so:197");
    MyErr("mc", 124);
    MyErr("qc", 425);
    EXPECT_EQ(TakeError(), "q:mc:124");
    EXPECT_EQ(TakeError(), "");
    MyErr("qc", 425);
    EXPECT_EQ(TakeError(), "q:qc:425");
}

// The "q:" prefix is added even when the text already holds colon-separated parts.
TEST(ErrorLog, ReaderTextIsPrefixed) {
    TakeError();
    ReportErrorDesc("mc:mc:171");
    EXPECT_EQ(TakeError(), "q:mc:mc:171");
}

TEST(ErrorLog, LongTextsAreCutAndTerminated) {
    TakeError();
    const std::string tag(500, 't');
    MyErr(tag.c_str(), 1);  // the reporter keeps 111 characters
    const std::string got = TakeError();
    EXPECT_EQ(got.size(), 2u + 111u);
    ReportErrorDesc(std::string(1000, 'x').c_str());
    char dst[kErrorDescMax + 1];
    std::memset(dst, 'z', sizeof dst);
    ASSERT_TRUE(GetErrorDesc(dst));
    // dst is filled with 'z' first, so a missing terminator would show up as a length past
    // kErrorDescMax.
    EXPECT_EQ(strnlen(dst, sizeof dst), kErrorDescMax);
}

TEST(ErrorLog, CollectingRemovesTheOlderKey) {
    TakeError();
    // Stores an "err" value directly in the settings store, outside the error log.
    QSettings("Tovra", "webcam").setValue("err", 1);
    // With that value present, collecting into a null buffer returns false, and the "err" key is
    // removed from the store.
    EXPECT_FALSE(GetErrorDesc(nullptr));
    EXPECT_FALSE(QSettings("Tovra", "webcam").contains("err"));
}
