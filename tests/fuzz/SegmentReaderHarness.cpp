// The assistant's view of the shared media segment when another process has scribbled on every
// field it may change: the format table and its count, the current format, both picture slots'
// sizes, states and times, the FIFO level, the flags and the error mailbox. The reader then
// does its whole job on it. Rules: nothing crashes or reads beyond the segment; format
// look-ups answer only entries below the clamped count; a picture taken empties its slot.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "FuzzTargets.h"
#include "shared/CSharedMem.h"
#include "shared/IdlePicture.h"

namespace tovra_fuzz {

namespace {

using namespace CamSharedMem;

// The reader's destination is placed at the end of a buffer this large, so that a write past the
// length it was given leaves the allocation.
constexpr size_t kMaxLen = size_t(1) << 20;
// A picture that can be drawn is kept at most this large: drawing is the same at every size, and
// a 4K redraw for every input would slow the run a hundredfold. Sizes that cannot be drawn pass
// as written.
constexpr size_t kDrawnArea = 640 * 480;

// A private segment, attached once by the reader build and mapped raw for scribbling.
struct Attached {
    std::string name = "/tovra-fuzz-" + std::to_string(getpid());
    CSharedMem* reader = nullptr;  // lives as long as the process
    Segment* raw = nullptr;
    std::vector<uint8_t> picture = std::vector<uint8_t>(kMaxLen);

    Attached() {
        setenv("TOVRA_SEGMENT", name.c_str(), 1);
        char dir[] = "/tmp/tovra-fuzz-cfg-XXXXXX";
        if (mkdtemp(dir)) setenv("XDG_CONFIG_HOME", dir, 1);
        reader = new CSharedMem(0);
        if (!reader->Initialize()) Broken("segment attach");
        const int fd = shm_open(name.c_str(), O_RDWR, 0);
        void* p = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED) Broken("segment map");
        raw = static_cast<Segment*>(p);
        static const std::string toRemove = name;
        std::atexit([] { shm_unlink(toRemove.c_str()); });
    }
};

Attached& TheSegment() {
    static Attached a;
    return a;
}

void Scribble(Segment& s, FuzzInput& in) {
    s.appRunning = in.Byte();
    s.mobileConnected = in.Byte();
    s.blankVideo = in.Byte();
    s.formatCount = in.Take<uint32_t>();
    const uint8_t formats = in.Byte() % 8;
    for (uint8_t i = 0; i < formats; ++i)
        s.formats[i] = in.Take<VideoFormat>();
    s.currentFormat = in.Take<VideoFormat>();
    VideoFormat& f = s.currentFormat;
    if (IdlePicture::Fits(f.width, f.height) && size_t(f.width) * size_t(f.height) > kDrawnArea)
        f.height = int32_t(std::max<size_t>(1, kDrawnArea / size_t(f.width)));
    for (Picture& p : s.pictures) {
        p.size = in.Take<uint32_t>();
        p.state = in.Take<int32_t>();
        p.timestamp = in.Take<float>();
    }
    s.audioBytes = in.Take<uint32_t>();
    const auto error = in.Bytes(16);
    std::memcpy(s.moduleError, error.data(), error.size());
}

}  // namespace

void RunSegmentReader(const uint8_t* data, size_t size) {
    Attached& a = TheSegment();
    Segment& s = *a.raw;
    FuzzInput in(data, size);
    Scribble(s, in);
    const uint32_t len = in.Below(uint32_t(kMaxLen) + 1);
    uint8_t* const dst = a.picture.data() + kMaxLen - len;
    CSharedMem& reader = *a.reader;

    const uint32_t count = s.formatCount < kFormatSlots ? s.formatCount : kFormatSlots;
    for (unsigned i = 0; i < count + 2; ++i)
        TOVRA_FUZZ_CHECK((reader.GetVideoFormat(i) != nullptr) == (i < count));
    reader.GetCurrentVideoFormat();
    reader.IsAppRunning();
    auto fullSlots = [&s] {
        return (s.pictures[0].state == kSlotFull) + (s.pictures[1].state == kSlotFull);
    };
    const int full = fullSlots();
    TOVRA_FUZZ_CHECK(reader.VideoBufferAvailable() == (full > 0));

    // With a phone streaming and no picture waiting the reader only waits; everything else runs.
    const bool streaming =
        !(s.blankVideo && !s.mobileConnected) && s.appRunning && s.mobileConnected;
    if (!streaming || full > 0) {
        float timestamp = 0;
        TOVRA_FUZZ_CHECK(reader.FillVideoBuffer(dst, len, &timestamp));
        if (streaming) TOVRA_FUZZ_CHECK(fullSlots() == full - 1);
    }
    if (!streaming || fullSlots() > 0) reader.FillVideoBuffer(nullptr, len, nullptr);

    const uint32_t level = s.audioBytes;
    const int16_t samples[64] = {1, -1, 32767, -32768};
    reader.NewAudioData(samples, sizeof samples);
    TOVRA_FUZZ_CHECK(s.audioBytes == level || s.audioBytes <= kAudioMaxBytes + 3);
    reader.SetModuleErrorDesc("fuzz");
}

std::vector<Input> SegmentReaderSeeds() {
    std::vector<Input> seeds;
    auto seed = [](uint8_t app, uint8_t phone, uint8_t blank, uint32_t count,
                   std::vector<VideoFormat> formats, VideoFormat current, uint32_t size0,
                   int32_t state0, uint32_t size1, int32_t state1, uint32_t level, uint32_t len) {
        Input in;
        in.reserve(256);  // also keeps GCC's bounds check from a false alarm on the first insert
        in.insert(in.end(), {app, phone, blank});
        auto put = [&in](const auto& v) {
            const auto* p = reinterpret_cast<const uint8_t*>(&v);
            in.insert(in.end(), p, p + sizeof(v));
        };
        put(count);
        in.push_back(uint8_t(formats.size()));
        for (const VideoFormat& f : formats)
            put(f);
        put(current);
        put(size0);
        put(state0);
        put(1.0f);
        put(size1);
        put(state1);
        put(0.5f);
        put(level);
        in.insert(in.end(), 16, 0);
        put(len);
        return in;
    };
    const VideoFormat hd{1280, 720, 30, kPixelYUYV}, fhd{1920, -1080, 30, kPixelYUYV};
    seeds.push_back(seed(1, 1, 0, 2, {hd, fhd}, hd, 1280 * 720 * 2, kSlotFull, 100, kSlotFull, 0,
                         1280 * 720 * 2));
    seeds.push_back(
        seed(1, 0, 0, 1, {hd}, fhd, 0, kSlotEmpty, 0, kSlotEmpty, 400, 1920 * 1080 * 2));
    seeds.push_back(
        seed(0, 0, 1, 200, {hd}, {640, 480, 15, kPixelYUYV}, 0, 0, 0, 0, 47996, 614400));
    seeds.push_back(seed(1, 1, 0, 1, {hd}, {3840, 2160, 30, kPixelYUYV}, 0xFFFFFFFF, kSlotFull,
                         0xFFFFFFFF, 7, 0xFFFFFFFF, 0xFFFFFFFF));
    return seeds;
}

}  // namespace tovra_fuzz
