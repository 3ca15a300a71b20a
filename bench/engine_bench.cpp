// CPU cost of the engine per video frame, from the phone's VideoFrameMsg payload to the picture
// published in the segment, against the floor of the same work done bare: libavcodec decoding
// plus one libswscale YUV420P -> YUYV conversion of the same stream, nothing else.
//
// Streams come from libavcodec's libx264 with the phone's settings. CPU time is the whole
// process's (decoder threads included), so waiting costs nothing and all work counts. Each size
// runs several alternating rounds of both paths; the best round of each is reported (on a shared
// machine other work only ever adds to a round).
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <ffptr/FfmpegPtr.h>
#include "app/engine/CQtClient.h"
#include "app/engine/FrameConvert.h"
#include "shared/CSharedMem.h"
#include "tests/engine/DecodeFloor.h"
#include "tests/engine/H264Fixture.h"
#include "tests/engine/SegmentView.h"  // UseFreshSegment

namespace {

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The engine fed as the peer manager feeds it; the segment's slots are emptied after every
// picture as a camera reader would, and the feeder waits for each picture before the next.
class BenchEngine : public CQtClient {
public:
    explicit BenchEngine(bool takePreview) : CQtClient(1, nullptr), takePreview_(takePreview) {}
    ~BenchEngine() override { Stop(); }

    double CpuPerFrame(const enginetest::EncodedStream& stream) {
        const double start = ProcessCpuSeconds();
        for (size_t i = 0; i < stream.packets.size(); ++i) {
            auto& au = const_cast<std::vector<uint8_t>&>(stream.packets[i]);
            VideoFrame(au.data(), int(au.size()), float(i) / 30.0f);
            std::unique_lock lock(mutex_);
            done_.wait(lock, [&] { return handled_ > i; });
        }
        const double cpu = ProcessCpuSeconds() - start;
        handled_ = 0;
        return cpu / double(stream.packets.size());
    }

    size_t Published() const { return published_; }

    void SwDecReady() override {
        CQtClient::SwDecReady();
        for (auto& p : GetSharedMem()->GetSegment()->pictures) {
            if (CamSharedMem::LoadState(p) == CamSharedMem::kSlotFull) ++published_;
            CamSharedMem::StoreState(p, CamSharedMem::kSlotEmpty);
        }
        if (takePreview_) {
            unsigned w, h;
            uint8_t* pixels;
            GetPreviewImage(w, h, pixels);
        }
        std::lock_guard lock(mutex_);
        ++handled_;
        done_.notify_one();
    }

private:
    const bool takePreview_;
    std::mutex mutex_;
    std::condition_variable done_;
    size_t handled_ = 0;
    size_t published_ = 0;
};

// The floor: decode and convert in one thread with default decoder settings and one kept
// conversion context. Like the engine's, its decoder lives across rounds.
class Floor {
public:
    explicit Floor(const enginetest::EncodedStream& stream) : stream_(stream) {}

    double CpuPerFrame() {
        size_t converted = 0;
        const double start = ProcessCpuSeconds();
        for (const auto& au : stream_.packets)
            if (floor_.Run(au)) ++converted;
        const double cpu = ProcessCpuSeconds() - start;
        if (converted != stream_.packets.size()) std::fprintf(stderr, "floor: frames lost\n");
        return cpu / double(stream_.packets.size());
    }

private:
    const enginetest::EncodedStream& stream_;
    enginetest::DecodeFloor floor_;
};

double Best(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

// A stream of one size published into a format of another (equal: the plain path).
struct Case {
    int width, height, frames;
    int formatWidth, formatHeight;
};

const enginetest::EncodedStream& StreamFor(const Case& c) {
    static std::map<std::pair<int, int>, enginetest::EncodedStream> streams;
    auto& s = streams[{c.width, c.height}];
    if (s.packets.empty()) s = enginetest::EncodeTestStream(c.width, c.height, c.frames, 30, true);
    return s;
}

// The engine's CPU per frame for one case, best of the rounds; -1 when it lost pictures.
double EngineCpu(const Case& c, const enginetest::EncodedStream& stream, int rounds,
                 bool takePreview, Floor* floor, std::vector<double>* floorRounds) {
    enginetest::UseFreshSegment();
    BenchEngine engine(takePreview);
    if (!engine.Start()) return -1;
    engine.GetSharedMem()->SetCurrentVideoFormat(unsigned(c.formatWidth), c.formatHeight);
    engine.CpuPerFrame(stream);  // warm-up: page faults of the slots, decoder pools
    if (floor) floor->CpuPerFrame();
    std::vector<double> engineRounds;
    for (int r = 0; r < rounds; ++r) {
        if (floor) floorRounds->push_back(floor->CpuPerFrame());
        engineRounds.push_back(engine.CpuPerFrame(stream));
    }
    if (engine.Published() < size_t(rounds + 1) * stream.packets.size()) {
        std::fprintf(stderr, "engine: %zu pictures published of %zu\n", engine.Published(),
                     size_t(rounds + 1) * stream.packets.size());
        return -1;
    }
    return Best(engineRounds);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
    const Case cases[] = {{1280, 720, 300, 1280, 720},
                          {1920, 1080, 300, 1920, 1080},
                          {3840, 2160, 90, 3840, 2160},
                          // Scaled: the phone's stream has another size than the camera's format.
                          {1920, 1080, 300, 3840, 2160},
                          {3840, 2160, 90, 1280, 720}};

    std::printf("%-22s %7s %12s %12s %12s %7s %7s\n", "stream -> format", "frames", "floor ms",
                "engine ms", "+preview ms", "ratio", "ratio+p");
    bool ok = true;
    for (const Case& c : cases) {
        const auto& stream = StreamFor(c);
        Floor bareDecode(stream);
        std::vector<double> floor;
        const double e = EngineCpu(c, stream, rounds, false, &bareDecode, &floor);
        // The same with the user interface taking every preview (the window open).
        const double pv = EngineCpu(c, stream, rounds, true, nullptr, nullptr);
        if (e < 0 || pv < 0) ok = false;
        const double f = Best(floor);
        char label[48];
        std::snprintf(label, sizeof label, "%dx%d->%dx%d", c.width, c.height, c.formatWidth,
                      c.formatHeight);
        std::printf("%-22s %7zu %12.3f %12.3f %12.3f %7.3f %7.3f\n", label, stream.packets.size(),
                    f * 1e3, e * 1e3, pv * 1e3, e / f, pv / f);
        std::fflush(stdout);
    }
    std::printf(
        "floor = decode + unscaled YUYV conversion of the stream; ratio = engine CPU per frame / "
        "floor CPU per frame\n(goal <= 1.15 where stream and format sizes are equal; the "
        "scaled rows show what scaling adds)\n");
    return ok ? 0 : 1;
}
