// CPU cost of the engine per video frame, from the phone's VideoFrameMsg payload to the picture
// published in the segment, against the floor of the same work done bare: libavcodec decoding
// plus one libswscale YUV420P -> YUYV conversion of the same stream, nothing else.
//
// Streams come from libavcodec's libx264 with the phone's settings. CPU time is the whole
// process's (decoder threads included), so waiting costs nothing and all work counts. Each size
// runs several alternating rounds of both paths; the median round is reported.
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CQtClient.h"
#include "CSharedMem.h"
#include "FfmpegPtr.h"
#include "H264Fixture.h"
#include "SegmentView.h"  // UseFreshSegment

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

// The floor: decode and convert in one thread with default decoder settings and one cached
// conversion context.
double FloorCpuPerFrame(const enginetest::EncodedStream& stream) {
    ffptr::CodecContext ctx(avcodec_alloc_context3(nullptr));
    avcodec_open2(ctx.get(), avcodec_find_decoder(AV_CODEC_ID_H264), nullptr);
    ffptr::Packet pkt(av_packet_alloc());
    ffptr::Frame frame(av_frame_alloc());
    std::vector<uint8_t> out(size_t(stream.width) * stream.height * 2);
    SwsContext* sws = nullptr;
    size_t converted = 0;
    const double start = ProcessCpuSeconds();
    for (const auto& au : stream.packets) {
        av_new_packet(pkt.get(), int(au.size()));
        std::memcpy(pkt->data, au.data(), au.size());
        avcodec_send_packet(ctx.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (avcodec_receive_frame(ctx.get(), frame.get()) != 0) continue;
        sws = sws_getCachedContext(sws, frame->width, frame->height, AV_PIX_FMT_YUV420P,
                                   stream.width, stream.height, AV_PIX_FMT_YUYV422,
                                   SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        uint8_t* planes[4] = {out.data()};
        int strides[4] = {stream.width * 2};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
        ++converted;
    }
    const double cpu = ProcessCpuSeconds() - start;
    sws_freeContext(sws);
    if (converted != stream.packets.size()) std::fprintf(stderr, "floor: frames lost\n");
    return cpu / double(stream.packets.size());
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Size {
    int width, height, frames;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
    const Size sizes[] = {{1280, 720, 90}, {1920, 1080, 90}, {3840, 2160, 45}};

    std::printf("%-10s %7s %12s %12s %12s %7s %7s\n", "size", "frames", "floor ms", "engine ms",
                "+preview ms", "ratio", "ratio+p");
    bool ok = true;
    for (const Size& s : sizes) {
        const auto stream = enginetest::EncodeTestStream(s.width, s.height, s.frames, 30, true);
        enginetest::UseFreshSegment();
        BenchEngine engine(false);
        if (!engine.Start()) {
            std::fprintf(stderr, "cannot attach the segment\n");
            return 1;
        }
        // The format the phone delivers is the one the virtual camera streams.
        engine.GetSharedMem()->SetCurrentVideoFormat(unsigned(s.width), s.height);
        std::vector<double> floor, bare, preview;
        engine.CpuPerFrame(stream);  // warm-up: page faults of the slots, decoder pools
        FloorCpuPerFrame(stream);
        for (int r = 0; r < rounds; ++r) {
            floor.push_back(FloorCpuPerFrame(stream));
            bare.push_back(engine.CpuPerFrame(stream));
        }
        if (engine.Published() < size_t(rounds + 1) * stream.packets.size()) {
            std::fprintf(stderr, "engine: %zu pictures published of %zu\n", engine.Published(),
                         size_t(rounds + 1) * stream.packets.size());
            ok = false;
        }
        engine.Stop();
        {
            // The same with the user interface taking every preview (the window open).
            BenchEngine p(true);
            if (!p.Start()) return 1;
            p.GetSharedMem()->SetCurrentVideoFormat(unsigned(s.width), s.height);
            p.CpuPerFrame(stream);
            for (int r = 0; r < rounds; ++r)
                preview.push_back(p.CpuPerFrame(stream));
        }
        const double f = Median(floor), e = Median(bare), pv = Median(preview);
        char label[32];
        std::snprintf(label, sizeof label, "%dx%d", s.width, s.height);
        std::printf("%-10s %7zu %12.3f %12.3f %12.3f %7.3f %7.3f\n", label, stream.packets.size(),
                    f * 1e3, e * 1e3, pv * 1e3, e / f, pv / f);
        std::fflush(stdout);
    }
    std::printf("ratio = engine CPU per frame / floor CPU per frame (goal <= 1.15)\n");
    return ok ? 0 : 1;
}
