/*
 * Publishes the loaded microphone driver as a PipeWire audio source that the graph pulls. Start
 * loads the driver, checks its device and then creates and connects an output stream with a
 * listener. Stream state changes drive SetIo, which starts or stops the driver's input and hands
 * the data thread a new backlog view through WatchBacklog. Each process event reads one driver
 * input cycle, the stale frames plus the asked quantum, into a stereo scratch buffer and copies
 * the first channel of the fresh part out as mono.
 */
#include "MicNode.h"

#include "AudioBacklog.h"
#include "SpaParams.h"
#include "StaleSound.h"

#include "platform/audio/host/LoadedDriver.h"
#include "platform/audio/host/StorageHost.h"
#include "shared/CamSharedMem.h"
#include "shared/SegmentName.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>
#include <vector>

namespace desktop {
namespace {

// The driver's objects: its device, the device's input stream, its level control.
constexpr AudioObjectID kPlugIn = 1;
constexpr AudioObjectID kDevice = 3;
constexpr AudioObjectID kInputStream = 4;
constexpr AudioObjectID kInputLevel = 5;
constexpr UInt32 kClient = 1;

// Cap on the frames skipped in one cycle: the segment's audio capacity counted in floats. Together
// with kMaxFrames it sizes stereo_.
constexpr uint32_t kMaxStale = CamSharedMem::kAudioMaxBytes / sizeof(float);

// True only when the plug-in lists at least one device, the first one is kDevice, and the level
// control accepts 1.0. A failed get or set counts as not ready.
bool DeviceReady(const LoadedDriver& driver) {
    AudioObjectID devices[4] = {};
    UInt32 bytes = 0;
    if (driver.Get(kPlugIn, kAudioPlugInPropertyDeviceList, devices, sizeof devices, &bytes) != 0 ||
        bytes < sizeof(AudioObjectID) || devices[0] != kDevice)
        return false;
    // The driver starts silent until a host restores a level; the sound server's is full.
    const Float32 level = 1.0f;
    return driver.Set(kInputLevel, kAudioLevelControlPropertyScalarValue, &level, sizeof level) ==
           0;
}

}  // namespace

class MicNode::Node {
public:
    Node(PwSession& session, bool verbose) : session_(session), verbose_(verbose) {}
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    bool Start(const std::string& storage_path, std::string& why);

    static constexpr uint32_t kMaxFrames = 8192;  // the longest quantum taken in one cycle

private:
    static void OnStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                               const char* error);
    static void OnProcess(void* data);
    void SetIo(bool on);
    void WatchBacklog(std::unique_ptr<AudioBacklog> view);

    PwSession& session_;
    const bool verbose_;
    LoadedDriver driver_;
    SpaParams params_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    bool io_running_ = false;
    // Frames skipped since the input last stopped. The data thread adds to it and SetIo takes and
    // resets it, so it is atomic.
    std::atomic<uint64_t> skipped_{0};
    // Data thread only.
    std::unique_ptr<AudioBacklog> backlog_;
    StaleSound stale_;
    // Interleaved two-channel frames, room for kMaxFrames plus kMaxStale frames, so a single
    // ReadInput of skip + frames always fits.
    std::vector<float> stereo_ = std::vector<float>((kMaxFrames + kMaxStale) * 2);
    uint64_t cycle_ = 0;
    // Advances by every frame read, skipped ones included, so the driver's timeline has no gaps.
    uint64_t sample_time_ = 0;
};

MicNode::MicNode(PwSession& session, bool verbose)
    : node_(std::make_unique<Node>(session, verbose)) {}

MicNode::~MicNode() = default;

bool MicNode::Start(const std::string& storage_path, std::string& why) {
    return node_->Start(storage_path, why);
}

// The stream is destroyed before input stops. With stream_ null, SetIo's WatchBacklog swaps the
// view directly rather than going through the data loop that the stream used.
MicNode::Node::~Node() {
    PwSession::Lock lock(session_);
    if (stream_) {
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
    }
    SetIo(false);
}

bool MicNode::Node::Start(const std::string& storage_path, std::string& why) {
    // The plug-in may call its host from its own queues at any time until the process ends.
    static StorageHost& host = *new StorageHost(storage_path, verbose_);
    if (!driver_.Load(LoadedDriver::PlugInPath("TovraMic"), host.Ref())) {
        why = driver_.Error();
        return false;
    }
    if (!DeviceReady(driver_)) {
        why = "the microphone plug-in offers no device";
        return false;
    }
    // The lock is held until Start returns, so the loop thread cannot deliver the stream's state
    // events before the listener is added and the stream is connected.
    PwSession::Lock lock(session_);
    pw_properties* props = pw_properties_new(
        PW_KEY_NODE_NAME, "tovra-webcam-audio", PW_KEY_NODE_DESCRIPTION, "Tovra Webcam Audio",
        PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
        "Capture", PW_KEY_NODE_LATENCY, "480/48000", nullptr);
    stream_ = pw_stream_new(session_.Core(), "Tovra Webcam Audio", props);
    if (stream_ == nullptr) {
        why = "PipeWire refused the microphone stream";
        return false;
    }
    // A single static event table serves every Node. Each Node is told apart by the `this` passed
    // as listener data.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = OnStateChanged;
        e.process = OnProcess;
        return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    auto format = params_.AudioFormat();
    // MAP_BUFFERS gives OnProcess a mapped plane.data. RT_PROCESS runs OnProcess on the data loop,
    // which is why backlog_ changes hands there.
    auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    // On failure stream_ stays set and the destructor removes the listener and destroys it.
    if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, format.data(),
                          uint32_t(format.size())) != 0) {
        why = "PipeWire refused the microphone node";
        return false;
    }
    return true;
}

// Does nothing when input is already in the asked state.
void MicNode::Node::SetIo(bool on) {
    if (on == io_running_) return;
    AudioServerPlugInDriverInterface& d = *driver_;
    OSStatus status =
        on ? d.StartIO(driver_.Ref(), kDevice, kClient) : d.StopIO(driver_.Ref(), kDevice, kClient);
    // io_running_ follows only a status of 0. A failed start leaves it false and the view null,
    // while a failed stop keeps it true and opens a new view.
    if (status == 0) io_running_ = on;
    if (verbose_)
        std::fprintf(stderr, "tovra-pipewire: microphone input %s (status %d)\n",
                     on ? "started" : "stopped", int(status));
    // The driver attaches to the segment as its input starts; it may be another one each time.
    WatchBacklog(io_running_ ? AudioBacklog::Open(CamSharedMem::SegmentName()) : nullptr);
    // Frames divided by 48 give milliseconds at 48 kHz, e.g. 4800 skipped frames are reported as
    // 100 ms.
    if (!on && verbose_)
        std::fprintf(stderr, "tovra-pipewire: microphone skipped %llu ms of sound that waited\n",
                     static_cast<unsigned long long>(skipped_.exchange(0) / 48));
}

// The data thread reads the view in every cycle: the view changes hands on that thread, and the
// old one goes here, after.
void MicNode::Node::WatchBacklog(std::unique_ptr<AudioBacklog> view) {
    struct Swap {
        Node* node;
        std::unique_ptr<AudioBacklog> view;
    } swap{this, std::move(view)};
    // Without a stream no process event can run, so the view is swapped in place.
    if (stream_ == nullptr) {
        backlog_.swap(swap.view);
        return;
    }
    pw_data_loop_invoke(
        session_.DataLoop(),
        [](spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
            auto* s = static_cast<Swap*>(data);
            s->node->backlog_.swap(s->view);
            return 0;
        },
        0, nullptr, 0, true, &swap);
}

void MicNode::Node::OnStateChanged(void* data, pw_stream_state, pw_stream_state state,
                                   const char* error) {
    auto* self = static_cast<Node*>(data);
    if (self->verbose_)
        std::fprintf(stderr, "tovra-pipewire: microphone node %s%s%s\n",
                     pw_stream_state_as_string(state), error ? ": " : "", error ? error : "");
    // Only STREAMING runs the driver's input. Every other state, an error included, stops it.
    self->SetIo(state == PW_STREAM_STATE_STREAMING);
}

// One cycle for exactly the quantum the graph asks; the driver gives both channels alike.
void MicNode::Node::OnProcess(void* data) {
    auto* self = static_cast<Node*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
    if (buffer == nullptr) return;
    spa_data& plane = buffer->buffer->datas[0];
    auto* out = static_cast<float*>(plane.data);
    // Frames are bounded by the plane's capacity in mono floats and by kMaxFrames. A null data
    // pointer gives zero frames, and the buffer is still queued with an empty chunk.
    uint32_t frames = out ? std::min<uint32_t>(plane.maxsize / sizeof(float), kMaxFrames) : 0;
    // For example, a maxsize of 32768 bytes allows 8192 frames, and a request of 480 cuts that to
    // 480.
    if (buffer->requested != 0) frames = std::min<uint32_t>(frames, uint32_t(buffer->requested));
    if (frames > 0) {
        // The stale sound is read with this cycle's and left out.
        const uint32_t skip =
            self->backlog_
                ? std::min(self->stale_.Skip(self->backlog_->Frames(), frames), kMaxStale)
                : 0;
        OSStatus status = self->driver_.ReadInput({kDevice, kInputStream, kClient}, self->cycle_++,
                                                  double(self->sample_time_), skip + frames,
                                                  self->stereo_.data());
        // Advances even when ReadInput failed, keeping cycle_ and sample time moving together.
        self->sample_time_ += skip + frames;
        self->skipped_.fetch_add(skip, std::memory_order_relaxed);
        // Fresh frames start after the skipped ones, two floats each. Only the first channel is
        // copied, and a failed read gives silence.
        const float* fresh = self->stereo_.data() + size_t(skip) * 2;
        for (uint32_t i = 0; i < frames; ++i)
            out[i] = status == 0 ? fresh[size_t(i) * 2] : 0.0f;
    }
    // The chunk is always described, even for zero frames, before the buffer is returned to the
    // stream.
    plane.chunk->offset = 0;
    plane.chunk->stride = sizeof(float);
    plane.chunk->size = frames * sizeof(float);
    pw_stream_queue_buffer(self->stream_, buffer);
}

}  // namespace desktop
