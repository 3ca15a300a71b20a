#include "CameraNode.h"

#include <CoreMediaIO/CMIOSampleBuffer.h>
#include <mach/mach_time.h>
#include <spa/buffer/meta.h>

#include <cstdio>
#include <cstring>

namespace desktop {
namespace {

// Pictures after which a buffer not given back counts as kept for good: a consumer that runs
// gives each one back within a picture or two.
constexpr uint64_t kKeptTooLong = 8;

const pw_stream_events& Events() {
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        return e;
    }();
    return events;
}

// The frame's presentation time in nanoseconds; 0 when it has none.
uint64_t PtsNs(CMSampleBufferRef sample) {
    CMTime pts = CMSampleBufferGetPresentationTimeStamp(sample);
    if (!CMTIME_IS_NUMERIC(pts) || pts.timescale <= 0 || pts.value < 0) return 0;
    return uint64_t((__int128)pts.value * 1000000000 / pts.timescale);
}

// The picture's bytes when the sample buffer holds one contiguous YUY2 picture of SIZE.
const uint8_t* Picture(CMSampleBufferRef sample, Size size) {
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sample);
    if (format == nullptr ||
        CMFormatDescriptionGetMediaSubType(format) != kCMPixelFormat_422YpCbCr8_yuvs)
        return nullptr;
    CMVideoDimensions d = CMVideoFormatDescriptionGetDimensions(format);
    if (d.width != size.width || d.height != size.height) return nullptr;
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
    const size_t bytes = size_t(size.width) * size_t(size.height) * 2;
    char* data = nullptr;
    size_t contiguous = 0, total = 0;
    if (block == nullptr ||
        CMBlockBufferGetDataPointer(block, 0, &contiguous, &total, &data) != noErr ||
        data == nullptr || contiguous < bytes)
        return nullptr;
    return reinterpret_cast<const uint8_t*>(data);
}

}  // namespace

CameraNode::CameraNode(PwSession& session, Camera camera, bool verbose, FILE* timings)
    : session_(session), camera_(std::move(camera)), verbose_(verbose), timings_(timings) {
    PwSession::Lock lock(session_);
    pw_properties* props =
        pw_properties_new(PW_KEY_NODE_NAME, "tovra-webcam", PW_KEY_NODE_DESCRIPTION, "Tovra Webcam",
                          PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera",
                          PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", nullptr);
    stream_ = pw_stream_new(session_.Core(), "Tovra Webcam", props);
    if (stream_ == nullptr) return;
    static const pw_stream_events events = [] {
        pw_stream_events e = Events();
        e.state_changed = OnStateChanged;
        e.param_changed = OnParamChanged;
        e.add_buffer = OnAddBuffer;
        e.remove_buffer = OnRemoveBuffer;
        return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    frame_event_ = pw_loop_add_event(session_.Loop(), OnFrame, this);
}

CameraNode::~CameraNode() {
    PwSession::Lock lock(session_);
    if (frame_event_) pw_loop_destroy_source(session_.Loop(), frame_event_);
    if (stream_) {
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
    }
}

void CameraNode::OfferSizes(const std::vector<Size>& sizes) {
    PwSession::Lock lock(session_);
    if (stream_ == nullptr || sizes.empty()) return;
    auto formats = params_.VideoFormats(sizes);
    if (connected_) {
        pw_stream_update_params(stream_, formats.data(), uint32_t(formats.size()));
        return;
    }
    auto flags = pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
    connected_ = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, formats.data(),
                                   uint32_t(formats.size())) == 0;
    if (!connected_) std::fprintf(stderr, "tovra-pipewire: the camera node was refused\n");
}

void CameraNode::FrameReady() {
    if (frame_event_) pw_loop_signal_event(session_.Loop(), frame_event_);
}

void CameraNode::OnStateChanged(void* data, pw_stream_state, pw_stream_state state,
                                const char* error) {
    auto* self = static_cast<CameraNode*>(data);
    if (self->verbose_)
        std::fprintf(stderr, "tovra-pipewire: camera node %s%s%s\n",
                     pw_stream_state_as_string(state), error ? ": " : "", error ? error : "");
    self->streaming_ = state == PW_STREAM_STATE_STREAMING;
    self->camera_.wish(self->streaming_, self->size_);
}

void CameraNode::OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<CameraNode*>(data);
    if (id != SPA_PARAM_Format) return;
    // No format: the consumers are gone or a new negotiation begins.
    auto size = ParseVideoFormat(param);
    self->size_ = size.value_or(Size{});
    if (size) {
        if (self->verbose_)
            std::fprintf(stderr, "tovra-pipewire: consumers negotiated %dx%d\n", size->width,
                         size->height);
        auto buffers = self->params_.VideoBuffers(*size);
        pw_stream_update_params(self->stream_, buffers.data(), uint32_t(buffers.size()));
    }
    self->camera_.wish(self->streaming_, self->size_);
}

void CameraNode::OnAddBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<CameraNode*>(data);
    self->buffers_.push_back({buffer, self->pictures_});
}

void CameraNode::OnRemoveBuffer(void* data, pw_buffer* buffer) {
    auto& buffers = static_cast<CameraNode*>(data)->buffers_;
    std::erase_if(buffers, [buffer](const Handed& h) { return h.buffer == buffer; });
}

void CameraNode::OnFrame(void* data, uint64_t) {
    auto* self = static_cast<CameraNode*>(data);
    uint64_t arrival_ns = 0;
    SampleRef sample = self->camera_.take_newest(&arrival_ns);
    if (sample && self->streaming_) self->Deliver(sample, arrival_ns);
}

// A buffer comes back to the stream only when a consumer hands its id back, and all of a node's
// consumers share one set of buffers: one that never gives its buffers back (a stopped process, a
// client that keeps them) would leave none for the others, for good, even after it left. A buffer
// handed on longer ago than any live consumer keeps one is taken back and filled again; the
// consumer that kept it sees newer contents in it, if it ever looks. Without any buffer the
// picture is dropped: nothing here waits for a consumer.
pw_buffer* CameraNode::FreeBuffer() {
    if (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) return buffer;
    Handed* oldest = nullptr;
    for (Handed& h : buffers_)
        if (oldest == nullptr || h.at < oldest->at) oldest = &h;
    if (oldest == nullptr || pictures_ - oldest->at < kKeptTooLong) return nullptr;
    if (verbose_ && taken_back_++ % 30 == 0)
        std::fprintf(stderr,
                     "tovra-pipewire: a consumer keeps the camera's buffers; took %llu back\n",
                     static_cast<unsigned long long>(taken_back_));
    return oldest->buffer;
}

void CameraNode::Deliver(const SampleRef& sample, uint64_t arrival_ns) {
    const uint8_t* picture = Picture(sample.Get(), size_);
    if (picture == nullptr) return;  // another size than negotiated (a change is under way)
    ++pictures_;
    pw_buffer* buffer = FreeBuffer();
    if (buffer == nullptr) return;
    for (Handed& h : buffers_)
        if (h.buffer == buffer) h.at = pictures_;
    spa_data& plane = buffer->buffer->datas[0];
    const uint32_t stride = uint32_t(size_.width) * 2;
    const uint32_t bytes = stride * uint32_t(size_.height);
    if (plane.data != nullptr && plane.maxsize >= bytes) {
        std::memcpy(plane.data, picture, bytes);
        plane.chunk->offset = 0;
        plane.chunk->size = bytes;
        plane.chunk->stride = int32_t(stride);
        plane.chunk->flags = SPA_CHUNK_FLAG_NONE;
    } else {
        plane.chunk->size = 0;
        plane.chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
    }
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->pts = int64_t(PtsNs(sample.Get()));
        header->dts_offset = 0;
        header->seq = CMIOSampleBufferGetSequenceNumber(sample.Get());
        header->flags = CMIOSampleBufferGetDiscontinuityFlags(sample.Get()) != 0
                            ? SPA_META_HEADER_FLAG_DISCONT
                            : 0;
    }
    const uint64_t sequence = CMIOSampleBufferGetSequenceNumber(sample.Get());
    // A buffer taken back that still waits in the stream's queue is refused: it goes out anyway,
    // with the newer picture.
    pw_stream_queue_buffer(stream_, buffer);
    pw_stream_trigger_process(stream_);
    if (timings_)
        std::fprintf(timings_, "%llu %llu %llu\n", static_cast<unsigned long long>(sequence),
                     static_cast<unsigned long long>(arrival_ns),
                     static_cast<unsigned long long>(mach_absolute_time()));
}

}  // namespace desktop
