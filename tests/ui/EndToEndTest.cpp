// The staged application in tray mode against the simulated phone, both real processes: the
// application finds the phone and connects, pictures and audio reach the segment, the phone gets
// its acknowledgements; when the phone goes the segment says so, and a restarted phone is taken
// up again without touching the application.
#include <gtest/gtest.h>

#include <QSettings>

#include <csignal>
#include <thread>
#include <vector>

#include "Child.h"
#include "TestEnv.h"
#include "shared/CSharedMem.h"

using namespace std::chrono_literals;
using uitest::Eventually;
using uitest::SummaryCount;

namespace {

std::unique_ptr<uitest::Child> StartPhone() {
    return std::make_unique<uitest::Child>(std::vector<std::string>{
        uitest::ToolPath("tovra-phone"), "--announce-to", "127.0.0.1", "--announce-interval", "0.2",
        "--sizes", "640x480,1280x720", "--name", "E2E Phone"});
}

// Plays the camera assistant: takes pictures for `time`; returns how many came from the phone
// (a picture from the application carries its frame time, idle and black pictures do not).
struct Taken {
    int pictures = 0;
    bool varied = false;  // not one flat colour
};
Taken TakePictures(CSharedMem& reader, std::chrono::milliseconds time) {
    Taken taken;
    std::vector<unsigned char> buffer;
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        const CamSharedMem::VideoFormat f = reader.GetCurrentVideoFormat();
        buffer.resize(size_t(f.width) * size_t(std::abs(f.height)) * 2);
        float stamp = -1.0f;
        if (!reader.FillVideoBuffer(buffer.data(), unsigned(buffer.size()), &stamp)) continue;
        if (stamp < 0) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        ++taken.pictures;
        for (size_t i = 2; i < buffer.size() && !taken.varied; i += 2 * 997)
            taken.varied = buffer[i] != buffer[0];
    }
    return taken;
}

}  // namespace

TEST(EndToEnd, PhoneToSegmentThroughTheStagedApplication) {
    if (!uitest::InPrivateNetworkNamespace()) GTEST_SKIP() << "needs a network namespace";
    ASSERT_TRUE(uitest::AddListeningInterface());
    uitest::PrivateHome();
    const std::string segment = uitest::UseFreshSegment("e2e");
    QSettings("Tovra", "webcam").clear();
    QSettings("Tovra", "webcam").sync();

    auto phone = StartPhone();
    uitest::Child app({uitest::StagedApp(), "--tray"});
    uitest::SegmentPeek seg(segment);
    ASSERT_TRUE(Eventually([&] { return seg.Open() && seg->appRunning == 1; }, 15s))
        << app.Output();
    CSharedMem reader(0);  // as the camera assistant does
    ASSERT_TRUE(reader.Initialize());

    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return seg->mobileConnected == 1; }, 20s))
        << "not connected\n"
        << app.Output() << phone->Output();
    std::printf("connected %.1f s after start\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(seg->formatCount, 2u);

    const Taken first = TakePictures(reader, 3s);
    std::printf("pictures taken in 3 s: %d\n", first.pictures);
    EXPECT_GE(first.pictures, 10);
    EXPECT_TRUE(first.varied);
    EXPECT_TRUE(Eventually([&] { return seg->audioBytes > 0; }, 3s)) << "no audio";

    // The phone goes: the segment says so.
    phone->Signal(SIGTERM);
    ASSERT_EQ(phone->Wait(10s).value_or(-1), 0);
    const std::string summary = phone->Output();
    EXPECT_GT(SummaryCount(summary, "acks"), 0) << summary;
    EXPECT_EQ(SummaryCount(summary, "buttons"), 0) << "the phone's reports were sent back";
    EXPECT_TRUE(Eventually([&] { return seg->mobileConnected == 0; }, 10s));

    // A restarted phone is taken up again.
    phone = StartPhone();
    EXPECT_TRUE(Eventually([&] { return seg->mobileConnected == 1; }, 20s))
        << "not reconnected\n"
        << app.Output() << phone->Output();
    EXPECT_GE(TakePictures(reader, 2s).pictures, 5);
    EXPECT_TRUE(app.Running());

    // Clean end: the application detaches, the phone sees the connection go.
    uitest::Child quit({uitest::StagedApp(), "--quit"});
    EXPECT_EQ(quit.Wait(10s).value_or(-1), 0);
    EXPECT_EQ(app.Wait(15s).value_or(-1), 0) << app.Output();
    EXPECT_EQ(seg->appRunning, 0);
    EXPECT_EQ(seg->mobileConnected, 0);
    phone->Signal(SIGTERM);
    EXPECT_EQ(phone->Wait(10s).value_or(-1), 0);
    EXPECT_GT(SummaryCount(phone->Output(), "acks"), 0) << phone->Output();
}
