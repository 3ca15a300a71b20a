// tovra-pw-probe: takes pictures from a PipeWire video node as any program would, and prints one
// JSON line: frames, rate, the phone's send-time stamps' age (with tovra-phone --stamp-clock),
// presentation-time order, and how long one memcpy of such a picture takes here. --timings FILE
// writes "sequence receive_ns" per picture (CLOCK_MONOTONIC); --stall never takes a buffer.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include "tools/phone-sim/FrameStamp.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Defaults apply for any flag left out. --size accepts each side from 1 to 16384.
struct Options {
    std::string node = "tovra-webcam";
    int width = 1280, height = 720;
    double seconds = 5;
    bool stall = false;
    std::string timings;
};

struct Probe {
    Options options;
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    FILE* timings = nullptr;
    // empty counts buffers too small for a full YUY2 picture. headers counts pictures carrying
    // header metadata. pts_backwards counts presentation times not above the previous one.
    long frames = 0, stamped = 0, pts_backwards = 0, empty = 0, headers = 0;
    // Starting at -1 keeps a first non-negative pts from counting as backwards.
    int64_t last_pts = -1;
    // Receive times of the first and last full pictures on CLOCK_MONOTONIC; the rate is derived
    // from them.
    uint64_t first_ns = 0, last_ns = 0;
    std::vector<double> ages_ms;
};

uint64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

void OnProcess(void* data) {
    auto* p = static_cast<Probe*>(data);
    // With --stall this returns before dequeuing, so no buffer is ever taken or given back.
    if (p->options.stall) return;
    pw_buffer* b = pw_stream_dequeue_buffer(p->stream);
    if (b == nullptr) return;
    const uint64_t now = NowNs();
    spa_data& d = b->buffer->datas[0];
    // YUY2 packs two bytes per pixel, so 1280x720 needs 1843200 bytes.
    const size_t need = size_t(p->options.width) * p->options.height * 2;
    if (d.data == nullptr || d.chunk->size < need) {
        ++p->empty;
    } else {
        if (p->frames++ == 0) p->first_ns = now;
        p->last_ns = now;
        auto* pixels = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
        // Rows are read as tightly packed, width*2 bytes apart.
        if (auto stamp = framestamp::ReadYuyv(pixels, p->options.width * 2, p->options.width,
                                              p->options.height)) {
            ++p->stamped;
            // The age compares the stamp with this picture's receive time, not with the time of
            // processing.
            p->ages_ms.push_back(framestamp::ClockAge(*stamp, framestamp::ClockMs(now)));
        }
        auto* h = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)));
        if (h) {
            ++p->headers;
            // Using <= means a repeated presentation time also counts as backwards.
            if (h->pts <= p->last_pts) ++p->pts_backwards;
            p->last_pts = h->pts;
            // One line per picture that carries a header: its sequence number and receive time.
            if (p->timings)
                std::fprintf(p->timings, "%llu %llu\n", (unsigned long long)h->seq,
                             (unsigned long long)now);
        }
    }
    // Every dequeued buffer goes back to the stream, whether it was counted as empty or not.
    pw_stream_queue_buffer(p->stream, b);
}

// Nearest-index percentile over a sorted copy, with q from 0 to 1; -1 marks "no samples" in the
// output. For example, 5 values with q=0.5 give index 2.5 truncated to 2, the median.
double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

// Median nanoseconds of one memcpy of a picture of this size between memory that is not in the
// caches, as a picture arriving from another process is not: four sources and four targets
// taken in turn.
double MemcpyNs(size_t bytes) {
    constexpr int kBuffers = 4;
    // Filling the vectors writes every page before any copy is timed.
    std::vector<std::vector<uint8_t>> from(kBuffers, std::vector<uint8_t>(bytes, 1));
    std::vector<std::vector<uint8_t>> to(kBuffers, std::vector<uint8_t>(bytes, 0));
    std::vector<double> ns;
    // Twenty timed copies are made, and their median is returned.
    for (int i = 0; i < 5 * kBuffers; ++i) {
        auto& source = from[size_t(i) % kBuffers];
        // Targets rotate differently from sources: i=0..3 gives targets 1, 0, 3, 2, so no source
        // is paired with the same target twice in a row.
        auto& target = to[size_t(i * 3 + 1) % kBuffers];
        auto start = NowNs();
        std::memcpy(target.data(), source.data(), bytes);
        ns.push_back(double(NowNs() - start));
        source[size_t(i) % bytes] = target[(size_t(i) * 7) % bytes];  // keep the copy observable
    }
    return Percentile(ns, 0.5);
}

bool ParseSize(const char* text, int& w, int& h) {
    // sscanf stops after the height, so text trailing it is accepted.
    return std::sscanf(text, "%dx%d", &w, &h) == 2 && w > 0 && h > 0 && w <= 16384 && h <= 16384;
}

// A value flag given last, an unknown flag or an invalid --size prints usage and fails.
bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--stall") {
            o.stall = true;
        } else if (a == "--node" && v) {
            o.node = argv[++i];
        } else if (a == "--size" && v && ParseSize(v, o.width, o.height)) {
            ++i;
        } else if (a == "--seconds" && v) {
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--timings" && v) {
            o.timings = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: tovra-pw-probe [--node NAME] [--size WxH] [--seconds S] "
                         "[--stall] [--timings FILE]\n");
            return false;
        }
    }
    // atof yields 0 for non-numeric text, and this range rejects it.
    return o.seconds > 0 && o.seconds < 86400;
}

// Signals end the main loop just like the timer, so the summary still prints.
void Quit(void* data, int) {
    pw_main_loop_quit(static_cast<Probe*>(data)->loop);
}

void OnTimeout(void* data, uint64_t) {
    pw_main_loop_quit(static_cast<Probe*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
    Probe p;
    if (!Parse(argc, argv, p.options)) return 2;
    if (!p.options.timings.empty() && !(p.timings = std::fopen(p.options.timings.c_str(), "w"))) {
        std::perror(p.options.timings.c_str());
        return 2;
    }
    pw_init(&argc, &argv);
    p.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(p.loop);
    pw_loop_add_signal(loop, SIGINT, Quit, &p);
    pw_loop_add_signal(loop, SIGTERM, Quit, &p);
    spa_source* timer = pw_loop_add_timer(loop, OnTimeout, &p);
    // For example, 2.5 seconds becomes {2, 500000000}.
    timespec after{time_t(p.options.seconds),
                   long((p.options.seconds - time_t(p.options.seconds)) * 1e9)};
    // A relative, one-shot timer: no interval is given and absolute is false.
    pw_loop_update_timer(loop, timer, &after, nullptr, false);
    // The table is static so it outlives the stream, which keeps a pointer to it.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = OnProcess;
        return e;
    }();
    // PW_KEY_TARGET_OBJECT selects the node by the name given with --node.
    p.stream = pw_stream_new_simple(
        loop, "tovra-pw-probe",
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                          PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, p.options.node.c_str(),
                          nullptr),
        &events, &p);
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_video_info_raw info{};
    info.format = SPA_VIDEO_FORMAT_YUY2;
    info.size = spa_rectangle{uint32_t(p.options.width), uint32_t(p.options.height)};
    // Only YUY2 at the requested size and 30/1 is offered, so the node must produce exactly that.
    info.framerate = spa_fraction{30, 1};
    // The header meta carries the picture's sequence number and presentation time.
    const spa_pod* params[] = {
        spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &info),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
            SPA_POD_Int(int(sizeof(spa_meta_header)))))};
    // MAP_BUFFERS makes datas[0].data point at mapped memory that OnProcess reads. The final 2 is
    // the number of params.
    pw_stream_connect(p.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                      params, 2);
    // This runs until the timer fires or a signal arrives.
    pw_main_loop_run(p.loop);
    pw_stream_destroy(p.stream);
    pw_main_loop_destroy(p.loop);
    pw_deinit();
    if (p.timings) std::fclose(p.timings);
    // The rate counts intervals between the first and last full pictures: 151 frames over 5 s
    // gives 30 fps.
    double span = double(p.last_ns - p.first_ns) / 1e9;
    double fps = p.frames > 1 && span > 0 ? double(p.frames - 1) / span : 0;
    std::printf(
        "{\"frames\": %ld, \"fps\": %.2f, \"stamped\": %ld, \"stamp_age_p50_ms\": %.1f, "
        "\"stamp_age_p99_ms\": %.1f, \"headers\": %ld, \"pts_backwards\": %ld, \"empty\": %ld, "
        "\"memcpy_ns\": %.0f}\n",
        p.frames, fps, p.stamped, Percentile(p.ages_ms, 0.5), Percentile(p.ages_ms, 0.99),
        p.headers, p.pts_backwards, p.empty,
        MemcpyNs(size_t(p.options.width) * p.options.height * 2));
    // The exit code is 1 when no full picture arrived, except with --stall, where none is taken.
    return p.frames > 0 || p.options.stall ? 0 : 1;
}
