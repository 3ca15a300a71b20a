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
#include <vector>

#include "PhoneProcess.h"
#include "SegmentView.h"
#include "TestEnv.h"
#include "app/engine/CQtClient.h"
#include "tools/phone-sim/FrameStamp.h"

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
    if (if_nametoindex("tvethe2e0") != 0) return true;  // an earlier test made it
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
    std::vector<uint8_t> yuyv;
};

// Plays the camera reader: copies the picture out of a full slot in one go and frees the slot
// at once (looking at the pixels byte by byte here would hold up the engine's slots).
Taken TakePicture(CamSharedMem::Picture& p) {
    const uint32_t size = CamSharedMem::PictureBytes(p);
    Taken t{p.timestamp, size, std::vector<uint8_t>(p.data, p.data + size)};
    CamSharedMem::StoreState(p, CamSharedMem::kSlotEmpty);
    return t;
}

// Takes whatever full slots there are, the older first, as the camera reader does.
void TakeFullSlots(CamSharedMem::Segment& s, std::vector<Taken>& taken) {
    int full[2], n = 0;
    for (int i = 0; i < 2; ++i)
        if (CamSharedMem::LoadState(s.pictures[i]) == CamSharedMem::kSlotFull) full[n++] = i;
    if (n == 2 && s.pictures[full[1]].timestamp < s.pictures[full[0]].timestamp)
        std::swap(full[0], full[1]);
    for (int i = 0; i < n; ++i)
        taken.push_back(TakePicture(s.pictures[full[i]]));
}

bool UniformGrey(const Taken& t) {
    return !t.yuyv.empty() &&
           std::all_of(t.yuyv.begin(), t.yuyv.end(), [](uint8_t b) { return b == 0x7F; });
}

// Frequency of a tone by its zero crossings.
double ToneHz(const float* samples, size_t n) {
    size_t crossings = 0;
    for (size_t i = 1; i < n; ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    return crossings / 2.0 / (double(n) / 48000.0);
}

// The engine, a camera-side view of its segment, and a simulated phone found by discovery.
class EngineWithPhone : public ::testing::Test {
protected:
    void SetUp() override {
        // Asked before the first test adds its interface.
        static const bool privateNamespace = InPrivateNetworkNamespace();
        if (!privateNamespace) GTEST_SKIP() << "needs a network namespace of its own";
        ASSERT_TRUE(AddListeningInterface());
        enginetest::UseFreshSegment();
        engine_ = std::make_unique<CQtClient>(0, &rec_);
        ASSERT_TRUE(engine_->Start());
        seg_ = SegmentView::Open();
        ASSERT_NE(seg_, nullptr);
    }
    void TearDown() override {
        if (engine_) engine_->Stop();
    }

    // Starts the simulator with these options on top of the announcement ones and connects.
    void ConnectPhone(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"--announce-to", "127.0.0.1", "--announce-interval",
                                         "0.2",           "--uid",     kUidHex};
        args.insert(args.end(), options.begin(), options.end());
        phone_ = std::make_unique<PhoneProcess>(args);
        ASSERT_TRUE(phone_->Started());
        ASSERT_TRUE(WaitUntil(PhoneListed, 5s)) << "the phone was not discovered";
        ASSERT_TRUE(engine_->Connect(kUid));
        ASSERT_TRUE(WaitUntil([&] { return CamSharedMem::LoadFlag(S().mobileConnected); }, 5s));
    }

    // Plays the camera reader until `done` holds for what was taken (or the time is up).
    template <typename Done>
    std::vector<Taken> TakeUntil(Done done, std::chrono::milliseconds limit = 8s) {
        std::vector<Taken> taken;
        WaitUntil(
            [&] {
                TakeFullSlots(S(), taken);
                return done(taken);
            },
            limit);
        return taken;
    }

    CamSharedMem::Segment& S() { return **seg_; }

    // Width of the next preview, which follows the decoded picture's shape (0 when none comes).
    unsigned PreviewWidth() {
        unsigned width = 0, height = 0;
        uint8_t* pixels = nullptr;
        engine_->GetPreviewImage(width, height, pixels);  // let the next picture render anew
        WaitUntil([&] { return engine_->GetPreviewImage(width, height, pixels); }, 5s);
        return width;
    }

    Recorder rec_;
    std::unique_ptr<CQtClient> engine_;
    std::unique_ptr<SegmentView> seg_;
    std::unique_ptr<PhoneProcess> phone_;
};

TEST_F(EngineWithPhone, PhoneStreamsIntoTheSegmentAndIsAcknowledged) {
    CamSharedMem::Segment& s = S();
    ConnectPhone({"--sizes", "1280x720,640x480", "--duration", "5"});
    PhoneProcess& phone = *phone_;
    EXPECT_EQ(rec_.formats, 1);
    // Only the application is attached: the smallest offered size becomes the current format.
    const CamSharedMem::VideoFormat current = s.currentFormat;
    EXPECT_EQ(current.width, 640);
    EXPECT_EQ(current.height, 480);
    EXPECT_EQ(current.pixelFormat, CamSharedMem::kPixelYUYV);

    std::vector<Taken> taken;
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < deadline && rec_.disconnected == 0) {
        TakeFullSlots(s, taken);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(phone.Wait(5), 0);
    ASSERT_GT(rec_.disconnected, 0);
    EXPECT_FALSE(CamSharedMem::LoadFlag(s.mobileConnected));

    // Pictures: YUYV of the current format, in order, carrying the phone's own frame times.
    ASSERT_GT(taken.size(), 60u);
    double offsetMin = 1e9, offsetMax = -1e9;
    std::vector<std::optional<uint32_t>> numbers;
    for (size_t i = 0; i < taken.size(); ++i) {
        ASSERT_EQ(taken[i].size, 640u * 480u * 2u) << i;
        numbers.push_back(framestamp::ReadYuyv(taken[i].yuyv.data(), 1280, 640, 480));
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
}

struct Size {
    int width, height;
};

// Every picture has one of the sizes (by its byte count), is never flat grey, and carries the
// phone's frame numbers in order: the stream went on through scaling and size changes.
void ExpectMovingPictures(const std::vector<Taken>& taken, const std::vector<Size>& sizes) {
    std::optional<uint32_t> last;
    for (size_t i = 0; i < taken.size(); ++i) {
        const auto size = std::find_if(sizes.begin(), sizes.end(), [&](Size z) {
            return taken[i].size == uint32_t(z.width * z.height * 2);
        });
        ASSERT_NE(size, sizes.end()) << "picture " << i << " of " << taken[i].size << " bytes";
        EXPECT_FALSE(UniformGrey(taken[i])) << "picture " << i << " is grey";
        const auto number =
            framestamp::ReadYuyv(taken[i].yuyv.data(), 2 * size->width, size->width, size->height);
        ASSERT_TRUE(number.has_value()) << "picture " << i << " has no frame stamp";
        if (last) {
            EXPECT_GT(*number, *last) << "picture " << i;
        }
        last = number;
    }
}

size_t CountOfSize(const std::vector<Taken>& taken, Size z) {
    return size_t(std::count_if(taken.begin(), taken.end(), [&](const Taken& t) {
        return t.size == uint32_t(z.width * z.height * 2);
    }));
}

TEST_F(EngineWithPhone, FormatChangeKeepsPicturesMovingWithoutGrey) {
    ConnectPhone({"--sizes", "1280x720,640x480", "--max-connections", "1", "--duration", "20",
                  "--no-audio"});
    std::vector<Taken> taken = TakeUntil([](const auto& t) { return t.size() >= 10; });
    ASSERT_GE(taken.size(), 10u);
    // A camera client picks 1280 x 720; nobody calls the engine's timer.
    CamSharedMem::StoreFormat(S().currentFormat, {1280, 720, 30.0f, CamSharedMem::kPixelYUYV});
    const auto after = TakeUntil([](const auto& t) { return CountOfSize(t, {1280, 720}) >= 20; });
    taken.insert(taken.end(), after.begin(), after.end());
    ASSERT_GE(CountOfSize(taken, {1280, 720}), 20u);
    ExpectMovingPictures(taken, {{640, 480}, {1280, 720}});
    // Once the new size shows, it stays.
    const auto firstNew = std::find_if(taken.begin(), taken.end(),
                                       [](const Taken& t) { return t.size == 1280u * 720u * 2u; });
    EXPECT_EQ(size_t(taken.end() - firstNew), CountOfSize(taken, {1280, 720}));
    engine_->Stop();
    ASSERT_EQ(phone_->Wait(25), 0);
    EXPECT_NE(phone_->Output().find(R"("sizes":["640x480","1280x720"])"), std::string::npos)
        << phone_->Output();
}

TEST_F(EngineWithPhone, FormatThePhoneDoesNotOfferGetsItsPictureScaled) {
    // A camera reader is attached and streams 1920 x 1080, which this phone does not offer.
    S().attachCount = 2;
    CamSharedMem::StoreFormat(S().currentFormat, {1920, 1080, 30.0f, CamSharedMem::kPixelYUYV});
    ConnectPhone({"--sizes", "1280x720", "--duration", "20", "--no-audio"});
    const auto taken = TakeUntil([](const auto& t) { return t.size() >= 20; });
    ASSERT_GE(taken.size(), 20u);
    ExpectMovingPictures(taken, {{1920, 1080}});
    EXPECT_EQ(PreviewWidth(), 320u);  // from the phone's 1280 x 720
    S().attachCount = 1;
}

TEST_F(EngineWithPhone, PhoneIgnoringSizeRequestsGetsItsPictureScaled) {
    // This phone also leaves Nagle on: pictures flow all the same.
    ConnectPhone(
        {"--sizes", "1280x720,640x480", "--ignore-size-requests", "--nagle", "--duration", "20"});
    const auto taken = TakeUntil([](const auto& t) { return t.size() >= 20; });
    ASSERT_GE(taken.size(), 20u);
    ExpectMovingPictures(taken, {{640, 480}});  // the current format, from 1280 x 720
    EXPECT_EQ(PreviewWidth(), 320u);            // the phone kept streaming 1280 x 720
}

}  // namespace
