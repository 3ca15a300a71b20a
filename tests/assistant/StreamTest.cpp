// The camera stream and its frame pump, with pictures published into the segment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include <posix/UniqueFd.h>

#include "AssistantHarness.h"
#include "tests/support/ProcMaps.h"

namespace assistant_test {
namespace {

template <typename T>
std::vector<uint8_t> BytesOf(const T& v) {
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

// Publishes pictures numbered 1, 2, ... (every byte holds the number, modulo 256 and never 0)
// every `periodMs` milliseconds, or as fast as slots free up for 0.
class Publisher {
public:
    Publisher(Harness& h, int periodMs) : mThread([this, &h, periodMs] { Run(h, periodMs); }) {}
    ~Publisher() {
        mStop = true;
        mThread.join();
    }
    static uint8_t ValueOf(uint32_t number) { return uint8_t(number % 255 + 1); }

private:
    void Run(Harness& h, int periodMs) {
        auto next = std::chrono::steady_clock::now();
        for (uint32_t n = 0; !mStop; ++n) {
            if (!h.Publish(ValueOf(n), float(n))) continue;
            if (periodMs == 0) continue;
            next += std::chrono::milliseconds(periodMs);
            std::this_thread::sleep_until(next);
        }
    }
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// Picture numbers go forwards (modulo 256, the repeat of a picture allowed).
bool Forwards(uint8_t before, uint8_t now) {
    return uint8_t(now - before) < 128;
}

class AssistantStream : public ::testing::Test {
protected:
    void StartWith(const std::vector<std::pair<int, int>>& formats) {
        h.AttachWriter(formats);
        service = h.Start();
        ASSERT_TRUE(MACH_PORT_VALID(service));
    }
    std::unique_ptr<Client> NewClient(FrameType type) {
        auto c = std::make_unique<Client>(service);
        EXPECT_TRUE(c->Connected());
        EXPECT_EQ(c->Set(Selector::kFormatDescription, kScopeInput, 1, BytesOf(type)), 0);
        return c;
    }

    Harness h;
    mach_port_t service = MACH_PORT_NULL;
};

// Receives `n` frames; checks a continuous time line (each frame starts where the previous one's
// duration ends: one frame interval, or several when frames that came late were passed over and
// the duration was extended to cover them) and uniform pictures that go forwards.
void ExpectEveryFrame(Client& c, int n, uint64_t& lastTime, uint8_t& lastValue) {
    uint64_t lastSpan = kInterval;
    for (int i = 0; i < n; ++i) {
        ArrivedFrame f;
        ASSERT_TRUE(c.Receive(f)) << "frame " << i;
        uint8_t value = 0;
        ASSERT_TRUE(Uniform(f.picture, value)) << "frame " << i;
        if (lastTime) {
            EXPECT_EQ(f.info.hostTime - lastTime, lastSpan) << "frame " << i;
        }
        const TimeRecord& d = f.info.timing.duration;
        ASSERT_GT(d.timescale, 0);
        const auto frames = uint64_t(std::llround(double(d.value) * 30 / d.timescale));
        EXPECT_EQ(frames > 1, (f.info.discontinuityFlags & 0x8000) != 0) << "frame " << i;
        lastSpan = frames * kInterval;
        if (lastValue && value) {
            EXPECT_TRUE(Forwards(lastValue, value)) << int(value);
        }
        EXPECT_EQ(f.picture.Size(), 1843200u);
        EXPECT_EQ(f.info.frameType, 4u);
        lastTime = f.info.hostTime;
        if (value) lastValue = value;
    }
}

TEST_F(AssistantStream, ThreeClientsThenOneStops) {
    StartWith({{1280, 720}});
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(NewClient(4));
        ASSERT_EQ(clients.back()->StartStream(), 0);
    }
    ASSERT_EQ(clients[0]->StartStream(), 0);  // a second start changes nothing
    Publisher publisher(h, 33);
    std::vector<uint64_t> times(3, 0);
    std::vector<uint8_t> values(3, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&, i] { ExpectEveryFrame(*clients[i], 20, times[i], values[i]); });
    for (auto& t : readers)
        t.join();
    for (uint8_t v : values)
        EXPECT_NE(v, 0) << "no published picture arrived";

    ASSERT_EQ(clients[1]->StopStream(), 0);
    readers.clear();
    for (int i : {0, 2})
        readers.emplace_back([&, i] { ExpectEveryFrame(*clients[i], 15, times[i], values[i]); });
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(clients[0]->GetValue<uint8_t>(Selector::kDeviceIsRunningSomewhere), 1);
}

TEST_F(AssistantStream, StalledClientIsPassedOver) {
    StartWith({{1280, 720}});
    auto reader = NewClient(4), stalled = NewClient(4);
    ASSERT_EQ(stalled->StartStream(), 0);
    ASSERT_EQ(reader->StartStream(), 0);
    Publisher publisher(h, 20);
    uint64_t time = 0;
    uint8_t value = 0;
    // More frames than the stalled client's queue holds.
    ExpectEveryFrame(*reader, 45, time, value);
    // The stalled client reads again and gets frames again.
    ArrivedFrame f;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(stalled->Receive(f));
    ExpectEveryFrame(*reader, 5, time, value);
}

TEST_F(AssistantStream, SendTimeoutsExtendTheNextFrame) {
    StartWith({{1280, 720}});
    auto c = NewClient(4);
    ASSERT_EQ(c->StartStream(), 0);
    Publisher publisher(h, 33);
    ArrivedFrame previous;
    ASSERT_TRUE(c->Receive(previous));
    ArrivedFrame f;
    bool found = false;
    // Not reading: the port fills up and later sends time out. A slow machine makes fewer frames
    // in the same time, so the pause grows until it has been long enough.
    for (int pauseMs = 900; pauseMs <= 3600 && !found; pauseMs *= 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        for (int i = 0; i < 60 && !found; ++i) {
            ASSERT_TRUE(c->Receive(f));
            found = (f.info.discontinuityFlags & Discontinuity::kDurationWasExtended) != 0;
            if (!found) previous = std::move(f);
        }
    }
    ASSERT_TRUE(found);
    ArrivedFrame next;
    ASSERT_TRUE(c->Receive(next));
    // The extended frame carries the first missed frame's times and the summed duration of the
    // missed frames and itself; the following frame comes one interval after its own.
    EXPECT_EQ(f.info.hostTime, previous.info.hostTime + kInterval);
    const uint64_t frames = (next.info.hostTime - f.info.hostTime) / kInterval;
    EXPECT_GE(frames, 2u);
    EXPECT_EQ(f.info.timing.duration.timescale, 30000);
    EXPECT_EQ(f.info.timing.duration.value, int64_t(1000 * frames));
    EXPECT_EQ(f.info.timing.presentationTimeStamp.value,
              std::llround(double(f.info.hostTime) / 1e9 * 30000));
    EXPECT_EQ(f.info.discontinuityFlags, Discontinuity::kDurationWasExtended);
    uint8_t before = 0, value = 0, after = 0;
    ASSERT_TRUE(Uniform(previous.picture, before));
    ASSERT_TRUE(Uniform(f.picture, value));
    ASSERT_TRUE(Uniform(next.picture, after));
    EXPECT_TRUE(Forwards(before, value) && value != before);
    EXPECT_TRUE(Forwards(value, after));
}

TEST_F(AssistantStream, FormatChangeWhileStreaming) {
    StartWith({{1280, 720}, {1920, 1080}});
    auto c = NewClient(4);
    auto other = NewClient(4);
    ASSERT_EQ(c->StartStream(), 0);
    Publisher publisher(h, 33);
    ArrivedFrame f;
    ASSERT_TRUE(c->Receive(f));
    EXPECT_EQ(f.info.frameType, 4u);
    ASSERT_EQ(other->Set(Selector::kFormatDescription, kScopeInput, 1, BytesOf(uint32_t(5))), 0);
    for (int i = 0; i < 100 && f.info.frameType != 5; ++i)
        ASSERT_TRUE(c->Receive(f));
    ASSERT_EQ(f.info.frameType, 5u);
    EXPECT_EQ(f.info.discontinuityFlags & Discontinuity::kDataFormatChanged,
              Discontinuity::kDataFormatChanged);
    EXPECT_EQ(f.picture.Size(), 4147200u);
    ASSERT_TRUE(c->Receive(f));
    EXPECT_EQ(f.info.discontinuityFlags, 0u);
    EXPECT_EQ(h.Writer().GetCurrentVideoFormat().width, 1920);
}

TEST_F(AssistantStream, StoppingEndsWhileAClientNeverReads) {
    StartWith({{1280, 720}, {1920, 1080}});
    auto stalled = NewClient(4), reader = NewClient(4);
    ASSERT_EQ(stalled->StartStream(), 0);
    ASSERT_EQ(reader->StartStream(), 0);
    Publisher publisher(h, 10);
    uint64_t time = 0;
    uint8_t value = 0;
    ExpectEveryFrame(*reader, 40, time, value);  // the stalled client's queue is full by now
    // The format change stops the stream, which waits for the queues; the wait ends although
    // one client never takes anything.
    ASSERT_EQ(reader->Set(Selector::kFormatDescription, kScopeInput, 1, BytesOf(uint32_t(5))), 0);
    ArrivedFrame f;
    for (int i = 0; i < 100 && f.info.frameType != 5; ++i)
        ASSERT_TRUE(reader->Receive(f));
    EXPECT_EQ(f.info.frameType, 5u);
    EXPECT_EQ(reader->StopStream(), 0);
}

TEST_F(AssistantStream, ApplicationStartedOncePerStart) {
    h.AttachWriter({{1280, 720}});
    h.Writer().GetSegment()->appRunning = 0;  // as if the application had quit
    service = h.Start();
    ASSERT_TRUE(MACH_PORT_VALID(service));
    auto c = NewClient(4);
    for (size_t start = 1; start <= 2; ++start) {
        ASSERT_EQ(c->StartStream(), 0);
        ASSERT_TRUE(WaitFor(5000, [&] { return h.Launches().size() == start; }));
        ArrivedFrame f;
        ASSERT_TRUE(c->Receive(f));  // the idle picture keeps the time line going
        ASSERT_EQ(c->StopStream(), 0);
        c->Drain(100);
    }
    const std::vector<std::string> launches = h.Launches();
    ASSERT_EQ(launches.size(), 2u);
    for (const std::string& line : launches)
        EXPECT_EQ(line, "--tray");
}

TEST_F(AssistantStream, WithoutTheSegmentBlackFramesKeepTheTimeLine) {
    // Someone else's object under the segment's name, held open: the attach fails.
    posix::UniqueFd foreign(shm_open(h.SegmentName().c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_TRUE(foreign);
    ASSERT_EQ(ftruncate(foreign.get(), 4096), 0);
    service = h.Start();
    ASSERT_TRUE(MACH_PORT_VALID(service));
    Client c(service);
    ASSERT_EQ(c.StartStream(), 0);
    uint64_t last = 0;
    for (int i = 0; i < 5; ++i) {
        ArrivedFrame f;
        ASSERT_TRUE(c.Receive(f));
        EXPECT_EQ(f.info.frameType, 0u);
        ASSERT_EQ(f.picture.Size(), 614400u);
        const uint8_t* p = static_cast<const uint8_t*>(f.picture.Data());
        EXPECT_EQ(p[0], 0x00);
        EXPECT_EQ(p[1], 0x7F);
        EXPECT_EQ(std::memcmp(p, p + 2, f.picture.Size() - 2), 0);
        if (last) {
            EXPECT_EQ(f.info.hostTime - last, kInterval);
        }
        last = f.info.hostTime;
    }
    ASSERT_TRUE(WaitFor(5000, [&] { return h.Launches().size() == 1; }));
}

TEST_F(AssistantStream, EveryPictureIsWholeWhileTheWriterRaces) {
    StartWith({{1280, 720}});
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(NewClient(4));
        ASSERT_EQ(clients.back()->StartStream(), 0);
    }
    Publisher publisher(h, 0);
    std::atomic<int> torn{0}, backwards{0}, received{0};
    std::vector<std::thread> readers;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    const auto limit = end + std::chrono::milliseconds(3500);
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&, i] {
            uint8_t last = 0;
            ArrivedFrame f;
            // 1.5 s, longer on a slow machine until some frames went through.
            auto enough = [&] {
                const auto now = std::chrono::steady_clock::now();
                return now >= limit || (now >= end && received >= 30);
            };
            while (!enough() && clients[i]->Receive(f, 1000)) {
                uint8_t value = 0;
                if (!Uniform(f.picture, value)) ++torn;
                if (last && value && !Forwards(last, value)) ++backwards;
                if (value) last = value;
                ++received;
                // The first client is slow: its queue and its sends fall behind.
                if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
    }
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GT(received.load(), 10);
}

// One fill serves every client: the messages of one frame lend all clients the same pages.
TEST_F(AssistantStream, ClientsOfAFrameShareOnePicture) {
    StartWith({{1280, 720}});
    auto a = NewClient(4), b = NewClient(4);
    ASSERT_EQ(a->StartStream(), 0);
    ASSERT_EQ(b->StartStream(), 0);
    Publisher publisher(h, 33);
    std::map<uint64_t, unsigned long> pagesOfA;
    int compared = 0;
    for (int i = 0; i < 60 && compared < 5; ++i) {
        ArrivedFrame fa, fb;
        ASSERT_TRUE(a->Receive(fa));
        ASSERT_TRUE(b->Receive(fb));
        const unsigned long pages = tovra::test::MappedInode(fa.picture.Data());
        EXPECT_NE(pages, 0u);
        pagesOfA[fa.info.hostTime] = pages;
        auto same = pagesOfA.find(fb.info.hostTime);
        if (same == pagesOfA.end()) continue;
        EXPECT_EQ(tovra::test::MappedInode(fb.picture.Data()), same->second);
        ++compared;
    }
    EXPECT_EQ(compared, 5);
}

}  // namespace
}  // namespace assistant_test
