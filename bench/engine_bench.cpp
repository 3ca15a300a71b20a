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
#include <mutex>
#include <string>
#include <vector>

#include <ffptr/FfmpegPtr.h>
#include "CQtClient.h"
#include "CSharedMem.h"
#include "FrameConvert.h"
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

// The floor: decode and convert in one thread with default decoder settings and one kept
// conversion context. Like the engine's, its decoder lives across rounds.
class Floor {
public:
    explicit Floor(const enginetest::EncodedStream& stream)
        : stream_(stream), out_(size_t(stream.width) * stream.height * 2) {
        avcodec_open2(ctx_.get(), avcodec_find_decoder(AV_CODEC_ID_H264), nullptr);
    }

    double CpuPerFrame() {
        size_t converted = 0;
        const double start = ProcessCpuSeconds();
        for (const auto& au : stream_.packets) {
            av_new_packet(pkt_.get(), int(au.size()));
            std::memcpy(pkt_->data, au.data(), au.size());
            avcodec_send_packet(ctx_.get(), pkt_.get());
            av_packet_unref(pkt_.get());
            if (avcodec_receive_frame(ctx_.get(), frame_.get()) != 0) continue;
            SwsContext* sws = converter_.Get(frame_->width, frame_->height, AV_PIX_FMT_YUV420P,
                                             stream_.width, stream_.height, AV_PIX_FMT_YUYV422);
            uint8_t* planes[4] = {out_.data()};
            int strides[4] = {stream_.width * 2};
            sws_scale(sws, frame_->data, frame_->linesize, 0, frame_->height, planes, strides);
            ++converted;
        }
        const double cpu = ProcessCpuSeconds() - start;
        if (converted != stream_.packets.size()) std::fprintf(stderr, "floor: frames lost\n");
        return cpu / double(stream_.packets.size());
    }

private:
    const enginetest::EncodedStream& stream_;
    ffptr::CodecContext ctx_{avcodec_alloc_context3(nullptr)};
    ffptr::Packet pkt_{av_packet_alloc()};
    ffptr::Frame frame_{av_frame_alloc()};
    frameconv::Converter converter_;
    std::vector<uint8_t> out_;
};

double Best(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

struct Size {
    int width, height, frames;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
    const Size sizes[] = {{1280, 720, 300}, {1920, 1080, 300}, {3840, 2160, 90}};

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
        Floor bareDecode(stream);
        engine.CpuPerFrame(stream);  // warm-up: page faults of the slots, decoder pools
        bareDecode.CpuPerFrame();
        for (int r = 0; r < rounds; ++r) {
            floor.push_back(bareDecode.CpuPerFrame());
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
        const double f = Best(floor), e = Best(bare), pv = Best(preview);
        char label[32];
        std::snprintf(label, sizeof label, "%dx%d", s.width, s.height);
        std::printf("%-10s %7zu %12.3f %12.3f %12.3f %7.3f %7.3f\n", label, stream.packets.size(),
                    f * 1e3, e * 1e3, pv * 1e3, e / f, pv / f);
        std::fflush(stdout);
    }
    std::printf("ratio = engine CPU per frame / floor CPU per frame (goal <= 1.15)\n");
    return ok ? 0 : 1;
}
