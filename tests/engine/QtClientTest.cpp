/*
 * Tests CQtClient, the engine controller, against a FakePhone reached over the network and the
 * shared memory segment seen through SegmentView. SetUp gives each test a fresh segment and clears
 * any pending error. StartEngine then creates and starts engine 0 with a Recorder for its
 * callbacks and opens the segment. ConnectPhone announces the fake phone as a peer, connects, and
 * has the phone send its camera sizes. The engine answers with a video size request and sets the
 * connected flag. DeliveryTest encodes a short stream once per suite and decodes a reference, so
 * the YUYV pictures the engine writes into the two picture slots can be compared byte for byte.
 * The tests stand in for the camera reader by storing slot state 0.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "FakePhone.h"
#include "H264Fixture.h"
#include "SegmentView.h"
#include "TestEnv.h"
#include "app/engine/CQtClient.h"
#include "shared/CSharedMem.h"
#include "shared/SegmentName.h"

namespace {

using namespace std::chrono_literals;
using enginetest::FakePhone;
using enginetest::SegmentView;
using enginetest::TakeError;
using VideoSize = CQtClient::VideoSize;

// Engine threads call these callbacks, so every field is atomic. The button fields start at -1,
// meaning nothing has arrived.
struct Recorder : MQtClientCallBack {
    std::atomic<int> peerList{0}, disconnected{0}, formats{0};
    std::atomic<int> camera{-1}, exposure{-1}, flash{-1}, flip{-1}, zoom{-1};
    void PeerListUpdated() override { ++peerList; }
    void PeerDisconnected() override { ++disconnected; }
    void FormatListUpdated() override { ++formats; }
    void LinuxAudioDetected() override {}
    void CameraButton(int v) override { camera = v; }
    void ExposureButton(int v) override { exposure = v; }
    void FlashButton(int v) override { flash = v; }
    void FlipButton(int v) override { flip = v; }
    void ZoomButton(int v) override { zoom = v; }
};

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Reads the message's leading bytes as a VideoSizeMsg, so the message must be at least that long.
VideoSize SizeOf(const wire::Bytes& videoSizeMsg) {
    wire::VideoSizeMsg m;
    std::memcpy(&m, videoSizeMsg.data(), sizeof m);
    return {uint32_t(m.width), uint32_t(m.height)};
}

// The controller with its peer-manager hooks reachable, as the peer manager calls them.
struct TestEngine : CQtClient {
    using CQtClient::AudioFrame;
    using CQtClient::CQtClient;
};

const uint8_t kUid[16] = {0x11, 0x22, 0x33, 0x44, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class QtClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        enginetest::UseFreshSegment();
        TakeError();
    }
    void TearDown() override {
        if (engine_) engine_->Stop();  // no thread calls in while the object is torn down
        engine_.reset();
    }

    void StartEngine() {
        engine_ = std::make_unique<TestEngine>(0, &rec_);
        ASSERT_TRUE(engine_->Start());
        seg_ = SegmentView::Open();
        ASSERT_NE(seg_, nullptr);
    }

    // Connects the engine to the fake phone; the phone then sends its camera information.
    void ConnectPhone(std::vector<wire::CamInfoEntry> sizes) {
        // The fake phone's listening address is announced as the peer's address.
        engine_->McastPeer(kUid, wire::kPeerAndroid, reinterpret_cast<const uint8_t*>("phone"),
                           reinterpret_cast<const sockaddr*>(&phone_.Address()));
        ASSERT_TRUE(engine_->Connect(kUid));
        ASSERT_TRUE(phone_.Accept(5));
        ASSERT_TRUE(phone_.SendBytes(wire::MakeCamInfo(sizes)));
        ASSERT_TRUE(phone_.WaitCount(wire::kVideoSize, 1, 5));
        // The flag is set on an engine thread after the phone's camera information arrives, so it
        // is polled.
        ASSERT_TRUE(WaitUntil([&] { return CamSharedMem::LoadFlag(S().mobileConnected); }));
    }

    void SetCurrentFormat(int32_t w, int32_t h, int32_t code = CamSharedMem::kPixelYUYV) {
        S().currentFormat = {w, h, 30.0f, code};
    }

    // Valid only after StartEngine has opened seg_.
    CamSharedMem::Segment& S() { return **seg_; }

    Recorder rec_;
    FakePhone phone_;
    std::unique_ptr<TestEngine> engine_;
    std::unique_ptr<SegmentView> seg_;
};

TEST(ChooseVideoSize, PicksTheSmallestLargeEnoughSizeOfTheSameShape) {
    const std::vector<VideoSize> all = {{640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};
    struct Case {
        int32_t w, h;
        std::vector<VideoSize> offered;
        VideoSize expected;
    };
    // Worked cases: 1920 x 1080 (1.78) has no offered size at least as large of its shape, so the
    // largest one of that shape, 1280 x 720, is chosen. For 640 x 480 (1.33), 1280 x 720 differs
    // in aspect by 0.44 and still counts as the same shape. 1280 x 1024 (1.25) is 0.53 away from
    // 1920 x 1080, so the result falls back to 640 x 480, as it does for an empty list and for
    // degenerate sizes.
    const Case cases[] = {
        {1280, 720, {{1280, 720}, {1920, 1080}}, {1280, 720}},
        {1920, 1080, {{640, 480}, {1280, 720}}, {1280, 720}},  // largest of the same shape
        {640, 480, {{1280, 720}, {1920, 1080}}, {1280, 720}},  // shape tolerance 0.46
        {1280, 1024, {{1920, 1080}}, {640, 480}},              // nothing within 0.46
        {1280, -720, all, {1280, 720}},                        // top-down BGR height
        {1920, 1080, all, {1920, 1080}},
        {3840, 2160, all, {3840, 2160}},
        {640, 480, all, {640, 480}},
        {0, 0, all, {640, 480}},
        {400, 0, {{1920, 1080}}, {640, 480}},  // height 0 reads as 100: aspect 4.0
        {1280, 720, {}, {640, 480}},
        {INT32_MIN, INT32_MIN, all, {640, 480}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CQtClient::ChooseVideoSize(c.w, c.h, c.offered), c.expected) << c.w << "x" << c.h;
}

TEST_F(QtClientTest, StartOffersTheSegmentTable) {
    StartEngine();
    // Before any phone connects, the formats come from the segment's table, which holds 1280 x
    // 720.
    EXPECT_EQ(engine_->GetFormats(), (std::vector<VideoSize>{{1280, 720}}));
    EXPECT_EQ(S().appRunning, 1);
    EXPECT_FALSE(CamSharedMem::LoadFlag(S().mobileConnected));
}

TEST_F(QtClientTest, StartFailsWhenTheSegmentCannotBeAttached) {
    // A directory where the segment should be: opening and creating it both fail.
    const std::string path = "/dev/shm" + CamSharedMem::SegmentName();
    // The segment name is created as a directory under /dev/shm so the engine cannot attach to it.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    engine_ = std::make_unique<TestEngine>(0, &rec_);
    EXPECT_FALSE(engine_->Start());
    EXPECT_EQ(TakeError(), "q:mc:124");
    // A failed Start stays failed: the second call returns false too.
    EXPECT_FALSE(engine_->Start());  // not tried again
    ASSERT_NE(engine_->GetSharedMem(), nullptr);
    engine_->GetSharedMem()->SetBlankVideo(true);  // harmless on a segment that is not mapped
    int16_t samples[4] = {1, 2, 3, 4};
    // Each of these calls must be harmless while no segment is attached.
    engine_->AudioFrame(samples, sizeof samples);
    engine_->Timer();
    engine_->SetDefaultFormat(0);
    EXPECT_FALSE(engine_->ToggleCamera());
    EXPECT_TRUE(engine_->GetFormats().empty());
    engine_->Stop();
    engine_.reset();
    // Removes the directory so later tests can create the segment.
    rmdir(path.c_str());
}

TEST_F(QtClientTest, StartAfterStopDecodesAgain) {
    StartEngine();
    engine_->Stop();
    ASSERT_TRUE(engine_->Start());
    EXPECT_EQ(engine_->GetFormats().size(), 1u);  // the table is read once
    ConnectPhone({{640, 480, 0}});
    const auto stream = enginetest::EncodeTestStream(640, 480, 1);
    // The one-picture stream's only packet is a key frame, so the restarted engine can decode and
    // acknowledge it on its own.
    phone_.SendBytes(wire::MakeVideoFrame(3.0f, stream.packets[0]));
    ASSERT_TRUE(phone_.WaitCount(wire::kVideoAck, 1, 5));
}

TEST_F(QtClientTest, CamInfoKeepsKnownSizesSortedAndAsksForTheMatchingOne) {
    StartEngine();
    S().attachCount = 2;  // a camera reader is attached and chose 1280 x 720
    SetCurrentFormat(1280, 720);
    ConnectPhone({{1920, 1080, 0}, {1280, 720, 0}, {1280, 1024, 0}});
    // 1280 x 1024 is not a known size and is dropped; the rest are sorted ascending.
    EXPECT_EQ(engine_->GetFormats(), (std::vector<VideoSize>{{1280, 720}, {1920, 1080}}));
    EXPECT_EQ(SizeOf(phone_.Received(wire::kVideoSize).at(0)), (VideoSize{1280, 720}));
    EXPECT_EQ(rec_.formats.load(), 1);
    EXPECT_EQ(S().formatCount, 2u);
    EXPECT_EQ(S().formats[0].width, 1280);
    EXPECT_EQ(S().formats[1].width, 1920);
    EXPECT_EQ(S().formats[1].pixelFormat, CamSharedMem::kPixelYUYV);
    EXPECT_EQ(S().currentFormat.width, 1280);  // left as the reader set it
    S().attachCount = 1;
}

TEST_F(QtClientTest, CamInfoWithoutKnownSizesOffers640x480) {
    StartEngine();
    // Neither 1280 x 1024 nor 7 x 7 is known, so the engine falls back to 640 x 480.
    ConnectPhone({{1280, 1024, 0}, {7, 7, 0}});
    EXPECT_EQ(engine_->GetFormats(), (std::vector<VideoSize>{{640, 480}}));
    EXPECT_EQ(SizeOf(phone_.Received(wire::kVideoSize).at(0)), (VideoSize{640, 480}));
    EXPECT_EQ(S().currentFormat.width, 640);  // only the application attached
}

TEST_F(QtClientTest, TimerAsksOnceForEachFormatChange) {
    StartEngine();
    ConnectPhone({{640, 480, 0}, {1280, 720, 0}, {1920, 1080, 0}});
    ASSERT_EQ(phone_.Count(wire::kVideoSize), 1u);
    engine_->Timer();
    // With the format unchanged, these timer calls send no new size request.
    engine_->Timer();
    SetCurrentFormat(1920, 1080);  // a camera client picked another format
    engine_->Timer();
    engine_->Timer();
    ASSERT_TRUE(phone_.WaitCount(wire::kVideoSize, 2, 5));
    // Messages arrive in order: once a later one is in, no third size request is on its way.
    ASSERT_TRUE(engine_->ToggleCamera());
    ASSERT_TRUE(phone_.WaitCount(wire::kCamButtonType, 1, 5));
    const auto sent = phone_.Received(wire::kVideoSize);
    ASSERT_EQ(sent.size(), 2u);
    // The second request names the size the camera client picked.
    EXPECT_EQ(SizeOf(sent[1]), (VideoSize{1920, 1080}));
}

TEST_F(QtClientTest, DefaultFormatChoiceAsksThePhoneAndOffersOnlyThatSize) {
    StartEngine();
    ConnectPhone({{1280, 720, 0}, {640, 480, 0}});
    // The index counts from 1 in the sorted list {640 x 480, 1280 x 720}, so 2 selects 1280 x 720.
    // Index 0 restores the full list.
    engine_->SetDefaultFormat(2);
    ASSERT_TRUE(phone_.WaitCount(wire::kVideoSize, 2, 5));
    EXPECT_EQ(SizeOf(phone_.Received(wire::kVideoSize).at(1)), (VideoSize{1280, 720}));
    EXPECT_EQ(S().formatCount, 1u);
    EXPECT_EQ(S().formats[0].width, 1280);
    EXPECT_EQ(S().currentFormat.width, 1280);

    engine_->SetDefaultFormat(3);  // beyond the list: nothing changes
    engine_->SetDefaultFormat(-1);
    EXPECT_EQ(S().formatCount, 1u);
    engine_->SetDefaultFormat(0);
    EXPECT_EQ(S().formatCount, 2u);
    EXPECT_EQ(TakeError(), "");
}

TEST_F(QtClientTest, ButtonsTravelBothWays) {
    StartEngine();
    EXPECT_FALSE(engine_->ToggleCamera());  // no phone yet
    EXPECT_FALSE(engine_->SetZoom(5));
    ConnectPhone({{1280, 720, 0}});
    EXPECT_TRUE(engine_->ToggleCamera());
    EXPECT_TRUE(engine_->ToggleExposure());
    EXPECT_TRUE(engine_->ToggleFlash());
    EXPECT_TRUE(engine_->FlipImage());
    EXPECT_TRUE(engine_->SetZoom(42));
    ASSERT_TRUE(phone_.WaitCount(wire::kCamButtonType, 5, 5));
    const auto sent = phone_.Received(wire::kCamButtonType);
    // Button codes as sent: camera 5, exposure 1, flash 2, flip 3, zoom 4; only zoom carries a
    // value.
    const int32_t expected[5][2] = {{5, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 42}};
    for (int i = 0; i < 5; ++i) {
        const wire::CamButtonMsg m = wire::ParseCamButton(sent[i]);
        EXPECT_EQ(m.button, expected[i][0]);
        EXPECT_EQ(m.value, expected[i][1]);
    }

    // Buttons 1 to 6 with values 11 to 16. Button 5 (value 15) reaches the camera callback, 1 to 4
    // reach the others, and 6 matches no recorded callback.
    for (int32_t b = 1; b <= 6; ++b)
        phone_.SendBytes(wire::MakeCamButton(b, 10 + b));
    // Button 5 is sent after buttons 1 to 4, so once it arrives the earlier ones have been
    // handled.
    ASSERT_TRUE(WaitUntil([&] { return rec_.camera == 15; }));
    EXPECT_EQ(rec_.exposure, 11);
    EXPECT_EQ(rec_.flash, 12);
    EXPECT_EQ(rec_.flip, 13);
    EXPECT_EQ(rec_.zoom, 14);
}

TEST_F(QtClientTest, PhoneGoingAwayClearsConnectedFlagAndTellsTheInterface) {
    StartEngine();
    ConnectPhone({{1280, 720, 0}});
    phone_.Close();
    ASSERT_TRUE(WaitUntil([&] { return rec_.disconnected > 0; }));
    EXPECT_FALSE(CamSharedMem::LoadFlag(S().mobileConnected));
    EXPECT_FALSE(engine_->ToggleFlash());
    engine_->Timer();  // no active connection: nothing to ask
}

TEST_F(QtClientTest, PeerListChangesReachEveryInterface) {
    StartEngine();
    Recorder second;
    // Engine 1 registers its callbacks in the shared peerListCallBacks table, so peer changes
    // reach both interfaces.
    auto other = std::make_unique<CQtClient>(1, &second);
    const uint8_t uid[16] = {9, 9, 9};
    const int before0 = rec_.peerList, before1 = second.peerList;
    other->McastPeer(uid, wire::kPeerAndroid, reinterpret_cast<const uint8_t*>("x"),
                     reinterpret_cast<const sockaddr*>(&phone_.Address()));
    EXPECT_EQ(rec_.peerList, before0 + 1);
    EXPECT_EQ(second.peerList, before1 + 1);
    other->Stop();
    other.reset();
    // Destroying engine 1 clears its table entry, so the later removal notifies only engine 0.
    EXPECT_EQ(CQtClient::peerListCallBacks[1], nullptr);
    engine_->RemoveFromPeerList(uid);
    EXPECT_EQ(rec_.peerList, before0 + 2);
    EXPECT_EQ(second.peerList, before1 + 1);
}

TEST_F(QtClientTest, AudioGoesIntoTheFifo) {
    StartEngine();
    ConnectPhone({{1280, 720, 0}});
    // 960 samples are 1920 bytes in. Stored as floats they take 3840 bytes, and 16384 and -32768
    // scale by 1/32768 to 0.5 and -1.0.
    int16_t samples[960];
    for (int i = 0; i < 960; ++i)
        samples[i] = int16_t(i % 2 ? -32768 : 16384);
    engine_->AudioFrame(samples, sizeof samples);
    EXPECT_EQ(S().audioBytes, 3840u);
    EXPECT_EQ(S().audioSamples[0], 0.5f);
    EXPECT_EQ(S().audioSamples[1], -1.0f);
}

class DeliveryTest : public QtClientTest {
protected:
    static void SetUpTestSuite() {
        // Runs once per suite. With a gop of 30, only packet 0 of the four is a key frame, so the
        // tests send packets in stream order starting from 0.
        stream_ = enginetest::EncodeTestStream(1280, 720, 4, 30);
        reference_ = enginetest::DecodeReference(stream_);
    }
    void SendVideo(size_t index, float time) {
        ASSERT_TRUE(phone_.SendBytes(wire::MakeVideoFrame(time, stream_.packets.at(index))));
    }
    std::vector<float> AckTimes() {
        std::vector<float> times;
        for (const auto& m : phone_.Received(wire::kVideoAck))
            times.push_back(wire::ParseFrameTime(m).value_or(-1));
        return times;
    }
    static enginetest::EncodedStream stream_;
    static std::vector<enginetest::PlanarPicture> reference_;
};
enginetest::EncodedStream DeliveryTest::stream_;
std::vector<enginetest::PlanarPicture> DeliveryTest::reference_;

TEST_F(DeliveryTest, PicturesLandInFreeSlotsAndEveryOneIsAcknowledged) {
    StartEngine();
    ConnectPhone({{1280, 720, 0}});
    for (size_t i = 0; i < 3; ++i) {
        SendVideo(i, 0.25f + float(i));
        ASSERT_TRUE(phone_.WaitCount(wire::kVideoAck, i + 1, 5));
    }
    EXPECT_EQ(AckTimes(), (std::vector<float>{0.25f, 1.25f, 2.25f}));
    for (int s = 0; s < 2; ++s) {
        const CamSharedMem::Picture& p = S().pictures[s];
        EXPECT_EQ(CamSharedMem::LoadState(p), 1);
        // 1280 * 720 * 2 bytes of YUYV.
        EXPECT_EQ(p.size, 1843200u);
        EXPECT_EQ(p.timestamp, 0.25f + float(s));  // the third found both slots full
        const auto expected = enginetest::ToYuyv(reference_.at(size_t(s)));
        // The engine's decoded picture must equal the reference decoder's picture exactly after
        // the same YUYV packing.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), p.data)) << "slot " << s;
    }
    unsigned w = 0, h = 0;
    uint8_t* pixels = nullptr;
    EXPECT_TRUE(engine_->GetPreviewImage(w, h, pixels));
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(h, 192u);
    // No picture has arrived since the last call, so there is no new preview.
    EXPECT_FALSE(engine_->GetPreviewImage(w, h, pixels));
    EXPECT_EQ(TakeError(), "");
}

double MeanLuma(const uint8_t* yuyv, size_t pixels) {
    double sum = 0;
    for (size_t i = 0; i < pixels; ++i)
        sum += yuyv[2 * i];
    return sum / double(pixels);
}

TEST_F(DeliveryTest, OtherSizeThanTheCurrentFormatIsScaled) {
    StartEngine();
    ConnectPhone({{1280, 720, 0}});
    SetCurrentFormat(640, 480);  // not offered: the phone keeps sending 1280 x 720
    SendVideo(0, 1.0f);
    ASSERT_TRUE(phone_.WaitCount(wire::kVideoAck, 1, 5));
    const CamSharedMem::Picture& p = S().pictures[0];
    // 640 * 480 * 2 bytes: the 1280 x 720 picture was scaled to the current format.
    ASSERT_EQ(p.size, 614400u);
    // Fewer than a quarter of the bytes may be 0x7F, so the slot must hold more than flat filler.
    EXPECT_LT(std::count(p.data, p.data + 614400, 0x7F), 614400 / 4);
    const auto& y = reference_.at(0).y;
    double referenceMean = 0;
    for (uint8_t v : y)
        referenceMean += v;
    referenceMean /= double(y.size());
    EXPECT_NEAR(MeanLuma(p.data, 640 * 480), referenceMean, 3.0);
}

TEST_F(DeliveryTest, FormatChangeIsFollowedWithoutTheTimer) {
    StartEngine();
    ConnectPhone({{640, 480, 0}, {1280, 720, 0}, {1920, 1080, 0}});
    SetCurrentFormat(1920, 1080);  // a camera client picked another format
    SendVideo(0, 1.0f);
    ASSERT_TRUE(phone_.WaitCount(wire::kVideoSize, 2, 5));
    EXPECT_EQ(SizeOf(phone_.Received(wire::kVideoSize).at(1)), (VideoSize{1920, 1080}));
    ASSERT_TRUE(phone_.WaitCount(wire::kVideoAck, 1, 5));
    // 1920 * 1080 * 2 = 4,147,200 bytes, scaled up from 1280 x 720 until the phone follows the new
    // request.
    EXPECT_EQ(S().pictures[0].size, 1920u * 1080u * 2u);  // scaled up meanwhile
}

TEST_F(DeliveryTest, UnknownPixelFormatGivesNoPictureAndNoAcknowledgement) {
    StartEngine();
    ConnectPhone({{1280, 720, 0}});
    // Each bad picture is followed by a good one: pictures are handled in order, so once the
    // good one is acknowledged the bad one has been dealt with.
    auto expectRefused = [&](int32_t width, int32_t code, size_t goodSoFar) {
        SetCurrentFormat(width, 720, code);
        // Bad pictures carry time -1, which must never show up among the acknowledgements.
        SendVideo(0, -1.0f);
        std::string error;
        ASSERT_TRUE(WaitUntil([&] { return !(error = TakeError()).empty(); }));
        EXPECT_EQ(error, "q:qc:493");
        SetCurrentFormat(1280, 720);
        SendVideo(0, float(goodSoFar));
        ASSERT_TRUE(phone_.WaitCount(wire::kVideoAck, goodSoFar + 1, 5));
        CamSharedMem::StoreState(S().pictures[0], 0);  // play the reader
        CamSharedMem::StoreState(S().pictures[1], 0);
    };
    expectRefused(1280, 3, 0);
    expectRefused(1280, -1, 1);
    // 32768 * 720 * 2 bytes exceeds a slot.
    expectRefused(32768, CamSharedMem::kPixelYUYV, 2);  // larger than any slot
    std::vector<float> times;
    for (const auto& m : phone_.Received(wire::kVideoAck))
        times.push_back(wire::ParseFrameTime(m).value_or(-2));
    // Only the three good pictures, with times 0, 1 and 2, were acknowledged.
    EXPECT_EQ(times, (std::vector<float>{0.0f, 1.0f, 2.0f}));
    EXPECT_EQ(TakeError(), "");
}

// Replacing the connection while acknowledgements flow must never send on a destroyed one.
TEST_F(DeliveryTest, SwitchingPhonesWhileAcknowledging) {
    StartEngine();
    ConnectPhone({{1280, 720, 0}});
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> streaming{true};
        std::thread sender([&] {
            // Sends at most 400 pictures, 2 ms apart, and frees both slots after each so every one
            // can be acknowledged.
            for (int i = 0; streaming && i < 400; ++i) {
                if (!phone_.SendBytes(wire::MakeVideoFrame(float(i), stream_.packets[0]))) break;
                CamSharedMem::StoreState(S().pictures[0], 0);  // play the reader
                CamSharedMem::StoreState(S().pictures[1], 0);
                std::this_thread::sleep_for(2ms);
            }
        });
        // After three acknowledgements, the old connection is known to be busy acknowledging when
        // the switch happens.
        ASSERT_TRUE(phone_.WaitCount(wire::kVideoAck, 3, 5));
        FakePhone next;
        // Each round uses a fresh uid so the new peer differs from the earlier ones.
        uint8_t uid[16] = {0x42, uint8_t(round + 1)};
        engine_->McastPeer(uid, wire::kPeerAndroid, reinterpret_cast<const uint8_t*>("next"),
                           reinterpret_cast<const sockaddr*>(&next.Address()));
        ASSERT_TRUE(engine_->Connect(uid));
        // The sender is stopped only after Connect, so the switch overlaps pictures still arriving
        // on the old connection.
        streaming = false;
        sender.join();
        ASSERT_TRUE(next.Accept(5));
        next.SendBytes(wire::MakeCamInfo(std::vector<wire::CamInfoEntry>{{1280, 720, 0}}));
        ASSERT_TRUE(next.WaitCount(wire::kVideoSize, 1, 5));
        next.SendBytes(wire::MakeVideoFrame(7.0f, stream_.packets[0]));
        CamSharedMem::StoreState(S().pictures[0], 0);
        CamSharedMem::StoreState(S().pictures[1], 0);
        // The new phone gets through the whole handshake and has its picture acknowledged.
        ASSERT_TRUE(next.WaitCount(wire::kVideoAck, 1, 5));
        phone_.Close();
        next.Close();
        engine_->Stop();
        engine_.reset();
        // Each round starts from a freshly started engine and a reconnected first phone.
        StartEngine();
        ConnectPhone({{1280, 720, 0}});
    }
}

}  // namespace
