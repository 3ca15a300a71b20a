// Latency from the phone's send of a VideoFrameMsg to the picture published in the segment, over
// a real loopback TCP connection into the engine, for a phone that sets TCP_NODELAY and one that
// leaves Nagle's algorithm on. Next to it, the floor: decoding plus conversion of the same
// picture in one thread, nothing else.
//
// The phone sends a picture every 1/30 s and a small audio message every 20 ms from another
// thread, as a real phone does; with Nagle on, a small send waits for the ACK of the data before
// it, so how promptly the application acknowledges shows up here.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/engine/CQtClient.h"
#include "shared/CSharedMem.h"
#include "tests/engine/DecodeFloor.h"
#include "tests/engine/FakePhone.h"
#include "tests/engine/H264Fixture.h"
#include "tests/engine/SegmentView.h"  // UseFreshSegment

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFramePeriod = std::chrono::microseconds(33333);
constexpr auto kAudioPeriod = 20ms;
constexpr size_t kAudioPayload = 80;  // a typical Opus packet of 20 ms

// The engine with a camera reader that empties the slots as soon as a picture is in; notes when
// each picture (by its frame time, the picture number) was published.
class TimedEngine : public CQtClient {
public:
    TimedEngine() : CQtClient(1, nullptr) {}
    ~TimedEngine() override { Stop(); }

    void SwDecReady() override {
        CQtClient::SwDecReady();
        const auto now = Clock::now();
        for (auto& p : GetSharedMem()->GetSegment()->pictures) {
            if (CamSharedMem::LoadState(p) != CamSharedMem::kSlotFull) continue;
            {
                std::lock_guard lock(mutex_);
                published_[int(p.timestamp)] = now;
            }
            CamSharedMem::StoreState(p, CamSharedMem::kSlotEmpty);
        }
        changed_.notify_all();
    }

    bool WaitPublished(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return published_.size() >= n; });
    }
    std::map<int, Clock::time_point> Published() {
        std::lock_guard lock(mutex_);
        return published_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Clock::time_point> published_;
};

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

struct Figures {
    double p50 = -1, p99 = -1;
    size_t count = 0;
};

Figures Summarise(const std::vector<double>& ms) {
    return {Percentile(ms, 0.5), Percentile(ms, 0.99), ms.size()};
}

void Append(std::vector<double>& all, const std::vector<double>& more) {
    all.insert(all.end(), more.begin(), more.end());
}

// Streams the pictures in real time from a phone with or without TCP_NODELAY; milliseconds
// from send to publication of every picture that arrived.
std::vector<double> MeasureLink(const enginetest::EncodedStream& stream, bool noDelay) {
    enginetest::UseFreshSegment();
    TimedEngine engine;
    enginetest::FakePhone phone;
    if (!engine.Start()) return {};
    // A phone of its own each time: the peer list outlives the engine.
    static uint8_t run = 0;
    const uint8_t uid[16] = {0x1A, 0x7E, 0x4C, 0x40, ++run};
    engine.McastPeer(uid, wire::kPeerAndroid, reinterpret_cast<const uint8_t*>("bench"),
                     reinterpret_cast<const sockaddr*>(&phone.Address()));
    if (!engine.Connect(uid) || !phone.Accept(5) || !phone.SetNoDelay(noDelay)) return {};
    phone.SendBytes(
        wire::MakeCamInfo(std::vector<wire::CamInfoEntry>{{stream.width, stream.height, 0}}));
    if (!phone.WaitCount(wire::kVideoSize, 1, 5)) return {};

    std::atomic<bool> streaming{true};
    std::thread audio([&] {
        const wire::Bytes message = wire::MakeAudioFrame(std::vector<uint8_t>(kAudioPayload, 0xF8));
        for (auto next = Clock::now(); streaming; next += kAudioPeriod) {
            std::this_thread::sleep_until(next);
            phone.SendBytes(message);
        }
    });
    std::vector<Clock::time_point> sent(stream.packets.size());
    auto next = Clock::now();
    for (size_t i = 0; i < stream.packets.size(); ++i, next += kFramePeriod) {
        std::this_thread::sleep_until(next);
        const wire::Bytes message = wire::MakeVideoFrame(float(i), stream.packets[i]);
        sent[i] = Clock::now();
        phone.SendBytes(message);
    }
    engine.WaitPublished(stream.packets.size(), 3s);
    streaming = false;
    audio.join();

    std::vector<double> ms;
    for (const auto& [number, at] : engine.Published())
        if (number >= 0 && size_t(number) < sent.size())
            ms.push_back(std::chrono::duration<double, std::milli>(at - sent[number]).count());
    engine.Stop();
    phone.Close();
    return ms;
}

// Decoding plus conversion of each picture in the calling thread, timed one by one.
std::vector<double> MeasureFloor(const enginetest::EncodedStream& stream) {
    enginetest::DecodeFloor floor;
    std::vector<double> ms;
    for (const auto& au : stream.packets) {
        const auto start = Clock::now();
        if (floor.Run(au))
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 100;
    if (argc > 1) frames = std::max(30, std::atoi(argv[1]));
    constexpr int kRounds = 3;  // alternating, so that load from elsewhere hits all alike
    const std::pair<int, int> sizes[] = {{1280, 720}, {1920, 1080}};

    std::printf("%-10s %10s %10s %10s %10s %10s %10s %10s\n", "size", "floor p50", "floor p99",
                "nodelay50", "nodelay99", "nagle p50", "nagle p99", "pictures");
    bool ok = true;
    for (const auto& [w, h] : sizes) {
        const auto stream = enginetest::EncodeTestStream(w, h, frames, 30, true);
        std::vector<double> floorMs, noDelayMs, nagleMs;
        for (int r = 0; r < kRounds; ++r) {
            Append(floorMs, MeasureFloor(stream));
            Append(noDelayMs, MeasureLink(stream, true));
            Append(nagleMs, MeasureLink(stream, false));
        }
        const Figures floor = Summarise(floorMs);
        const Figures noDelay = Summarise(noDelayMs);
        const Figures nagle = Summarise(nagleMs);
        const size_t expected = kRounds * stream.packets.size();
        if (noDelay.count < expected || nagle.count < expected) {
            std::fprintf(stderr, "%dx%d: pictures lost (nodelay %zu, nagle %zu of %zu)\n", w, h,
                         noDelay.count, nagle.count, expected);
            ok = false;
        }
        char label[32];
        std::snprintf(label, sizeof label, "%dx%d", w, h);
        std::printf("%-10s %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f %10zu\n", label, floor.p50,
                    floor.p99, noDelay.p50, noDelay.p99, nagle.p50, nagle.p99, nagle.count);
        std::printf(
            "%-10s nagle - nodelay p50 %+.2f ms (goal <= 1); nodelay p50 - floor p50 "
            "%+.2f ms, nagle %+.2f ms (goal <= 2)\n",
            "", nagle.p50 - noDelay.p50, noDelay.p50 - floor.p50, nagle.p50 - floor.p50);
        std::fflush(stdout);
    }
    std::printf(
        "milliseconds from the phone's send to the picture in the segment; floor = "
        "decode + YUYV conversion alone\n");
    return ok ? 0 : 1;
}
