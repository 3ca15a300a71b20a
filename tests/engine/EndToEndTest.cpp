// The engine with a real phone: the simulator announces itself on loopback, the engine
// discovers and connects to it, and the test plays the camera and microphone side of the segment.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CQtClient.h"
#include "FrameStamp.h"
#include "PhoneProcess.h"
#include "SegmentView.h"
#include "TestEnv.h"

namespace {

using namespace std::chrono_literals;
using enginetest::PhoneProcess;
using enginetest::SegmentView;

struct Recorder : MQtClientCallBack {
    std::atomic<int> peerList{0}, disconnected{0}, formats{0};
    void PeerListUpdated() override { ++peerList; }
    void PeerDisconnected() override { ++disconnected; }
    void FormatListUpdated() override { ++formats; }
    void LinuxAudioDetected() override {}
    void CameraButton(int) override {}
    void ExposureButton(int) override {}
    void FlashButton(int) override {}
    void FlipButton(int) override {}
    void ZoomButton(int) override {}
};

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The namespace the test runner made: loopback and nothing else. Interfaces are only ever added
// there, never to a namespace with interfaces of its own.
bool InPrivateNetworkNamespace() {
    struct if_nameindex* names = if_nameindex();
    if (!names) return false;
    bool onlyLoopback = true;
    for (struct if_nameindex* n = names; n->if_index != 0; ++n)
        if (std::strcmp(n->if_name, "lo") != 0) onlyLoopback = false;
    if_freenameindex(names);
    return onlyLoopback;
}

// Discovery listens only while an Ethernet-like interface exists; a veth pair gives the private
// namespace one. Announcements still travel over loopback.
bool AddListeningInterface() {
    return std::system(
               "ip link add tvethe2e0 type veth peer name tvethe2e1 && "
               "ip addr add 10.77.0.1/24 dev tvethe2e0 && "
               "ip link set tvethe2e0 up && ip link set tvethe2e1 up") == 0;
}

const uint8_t kUid[16] = {0xE2, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
constexpr const char* kUidHex = "E2E00000000000000000000000000001";

bool PhoneListed() {
    std::lock_guard lock(CClient::lock);
    for (const auto& p : CClient::peerList)
        if (std::memcmp(p->uid, kUid, 16) == 0) return true;
    return false;
}

struct Taken {
    float time;
    uint32_t size;
    std::vector<uint8_t> luma;
};

// Plays the camera reader: copies the luma out of a full slot and frees it at once.
Taken TakePicture(CamSharedMem::Picture& p) {
    Taken t{p.timestamp, p.size, {}};
    const uint32_t pixels = std::min(t.size, uint32_t(CamSharedMem::kPictureDataSize)) / 2;
    t.luma.resize(pixels);
    for (uint32_t i = 0; i < pixels; ++i)
        t.luma[i] = p.data[2 * i];
    CamSharedMem::StoreState(p, CamSharedMem::kSlotEmpty);
    return t;
}

// Frequency of a tone by its zero crossings.
double ToneHz(const float* samples, size_t n) {
    size_t crossings = 0;
    for (size_t i = 1; i < n; ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    return crossings / 2.0 / (double(n) / 48000.0);
}

TEST(EngineEndToEnd, PhoneStreamsIntoTheSegmentAndIsAcknowledged) {
    if (!InPrivateNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own";
    ASSERT_TRUE(AddListeningInterface());
    enginetest::UseFreshSegment();
    Recorder rec;
    CQtClient engine(0, &rec);
    ASSERT_TRUE(engine.Start());
    auto seg = SegmentView::Open();
    ASSERT_NE(seg, nullptr);
    CamSharedMem::Segment& s = **seg;

    PhoneProcess phone({"--announce-to", "127.0.0.1", "--announce-interval", "0.2", "--uid",
                        kUidHex, "--sizes", "1280x720,640x480", "--duration", "5"});
    ASSERT_TRUE(phone.Started());
    ASSERT_TRUE(WaitUntil(PhoneListed, 5s)) << "the phone was not discovered";
    ASSERT_TRUE(engine.Connect(kUid));
    ASSERT_TRUE(WaitUntil([&] { return CamSharedMem::LoadFlag(s.mobileConnected); }, 5s));
    EXPECT_EQ(rec.formats, 1);
    // Only the application is attached: the smallest offered size becomes the current format.
    const CamSharedMem::VideoFormat current = s.currentFormat;
    EXPECT_EQ(current.width, 640);
    EXPECT_EQ(current.height, 480);
    EXPECT_EQ(current.pixelFormat, 1);

    std::vector<Taken> taken;
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < deadline && rec.disconnected == 0) {
        // the older full slot first, as the camera reader does
        int full[2], n = 0;
        for (int i = 0; i < 2; ++i)
            if (CamSharedMem::LoadState(s.pictures[i]) == CamSharedMem::kSlotFull) full[n++] = i;
        if (n == 2 && s.pictures[full[1]].timestamp < s.pictures[full[0]].timestamp)
            std::swap(full[0], full[1]);
        for (int i = 0; i < n; ++i)
            taken.push_back(TakePicture(s.pictures[full[i]]));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(phone.Wait(5), 0);
    ASSERT_GT(rec.disconnected, 0);
    EXPECT_FALSE(CamSharedMem::LoadFlag(s.mobileConnected));

    // Pictures: YUYV of the current format, in order, carrying the phone's own frame times.
    ASSERT_GT(taken.size(), 60u);
    double offsetMin = 1e9, offsetMax = -1e9;
    std::vector<std::optional<uint32_t>> numbers;
    for (size_t i = 0; i < taken.size(); ++i) {
        ASSERT_EQ(taken[i].size, 640u * 480u * 2u) << i;
        numbers.push_back(framestamp::Read(taken[i].luma.data(), 640, 640, 480));
        ASSERT_TRUE(numbers[i].has_value()) << "picture " << i << " has no frame stamp";
        if (i > 0) {
            EXPECT_GT(taken[i].time, taken[i - 1].time);
            EXPECT_GT(*numbers[i], *numbers[i - 1]);
        }
        const double offset = taken[i].time - *numbers[i] / 30.0;
        offsetMin = std::min(offsetMin, offset);
        offsetMax = std::max(offsetMax, offset);
    }
    EXPECT_LT(offsetMax - offsetMin, 0.5) << "frame times do not follow the frames";

    // One acknowledgement per decoded picture, each matching a frame the phone sent.
    const auto frames = phone.SummaryNumber("frames");
    const auto acks = phone.SummaryNumber("acks");
    const auto matched = phone.SummaryNumber("acks_matched");
    ASSERT_TRUE(frames && acks && matched) << phone.Output();
    // Every frame decodes to one picture and is acknowledged, also when both slots were full
    // and the picture was dropped; the last ones may still be on the way as the phone stops.
    EXPECT_EQ(*matched, *acks);
    EXPECT_GE(*acks, *frames - 3);
    EXPECT_LE(*acks, *frames);
    EXPECT_LE(double(taken.size()), *acks + 3);
    EXPECT_GE(double(taken.size()), 0.8 * *frames);

    // Audio: the FIFO filled up (nobody drains it) with the 440 Hz tone.
    pthread_mutex_lock(&s.mutex);  // the FIFO's guard, as the microphone reader takes it
    EXPECT_EQ(s.audioBytes, CamSharedMem::kAudioMaxBytes);
    double energy = 0;
    for (size_t i = 2400; i < 11999; ++i)
        energy += double(s.audioSamples[i]) * s.audioSamples[i];
    EXPECT_GT(std::sqrt(energy / 9599), 0.05);
    EXPECT_NEAR(ToneHz(s.audioSamples + 2400, 9599), 440.0, 30.0);
    pthread_mutex_unlock(&s.mutex);
    engine.Stop();
}

}  // namespace
