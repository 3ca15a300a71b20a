#include "CQtClient.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "FrameConvert.h"
#include "common/ClockAndErrors.h"
#include "shared/CSharedMem.h"

namespace {

constexpr unsigned kMaxTableEntries = 100;
constexpr CQtClient::VideoSize kFallbackSize{640, 480};
constexpr CQtClient::VideoSize kPhoneSizes[] = {
    {640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};

// Serialises the user-interface slots against instances notifying them. Recursive: a callback
// running on the user-interface thread may lead straight back into a notification.
std::recursive_mutex& SlotsMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

bool KnownPixelFormat(int32_t code) {
    return code == CamSharedMem::kPixelBGR || code == CamSharedMem::kPixelYUYV ||
           code == CamSharedMem::kPixelYUV420;
}

bool ValidIndex(int index) {
    return index >= 0 && index < 4;
}

uint32_t Area(CQtClient::VideoSize s) {
    return s.width * s.height;
}

// Runs a task when the connection thread that registered it ends: every connection object
// outlives its thread, so this comes before the object can be destroyed.
struct ThreadEndTask {
    std::function<void()> task;
    ~ThreadEndTask() {
        if (task) task();
    }
};
thread_local ThreadEndTask tConnectionThreadEnd;

}  // namespace

MQtClientCallBack* CQtClient::peerListCallBacks[4] = {};

CQtClient::CQtClient(int index, MQtClientCallBack* callback)
    : CClient(wire::kPeerDesktop, index), callback_(callback) {
    if (ValidIndex(index)) {
        std::lock_guard slots(SlotsMutex());
        peerListCallBacks[index] = callback;
    }
}

CQtClient::~CQtClient() {
    if (ValidIndex(index_)) {
        std::lock_guard slots(SlotsMutex());
        peerListCallBacks[index_] = nullptr;
    }
    ClearActive();
    CClient::Stop();  // no connection or discovery thread calls in after this
    StopDecoder();
}

CSharedMem* CQtClient::Segment() const {
    return segmentReady_.load(std::memory_order_acquire) ? sharedMem_.get() : nullptr;
}

bool CQtClient::Start() {
    if (!Segment()) {
        if (sharedMem_) return false;  // a segment that failed to attach is not tried again
        sharedMem_ = std::make_unique<CSharedMem>(index_);
        if (!sharedMem_->Initialize()) {
            ClearActive();
            CClient::Stop();
            StopDecoder();
            return false;
        }
        LoadFormatsFromSegment();
        segmentReady_.store(true, std::memory_order_release);
    }
    {
        std::lock_guard lock(decoderMutex_);
        if (!decoder_) decoder_ = std::make_unique<CSwDec>(framePool_, this);
    }
    CClient::Start();
    return true;
}

void CQtClient::LoadFormatsFromSegment() {
    std::lock_guard lock(formatsMutex_);
    for (unsigned i = 0; i < kMaxTableEntries; ++i) {
        const CamSharedMem::VideoFormat* f = sharedMem_->GetVideoFormat(i);
        if (!f) break;
        formats_.push_back({uint32_t(f->width), uint32_t(f->height)});
    }
}

void CQtClient::Stop() {
    ClearActive();
    CClient::Stop();
    StopDecoder();
}

void CQtClient::StopDecoder() {
    std::unique_ptr<CSwDec> decoder;
    {
        std::lock_guard lock(decoderMutex_);
        decoder = std::move(decoder_);
    }
    decoder.reset();  // decodes what is queued, then joins its thread
}

std::vector<CQtClient::VideoSize> CQtClient::GetFormats() const {
    std::lock_guard lock(formatsMutex_);
    return formats_;
}

// ---- Active connection -------------------------------------------------------------------

void CQtClient::SetActive(CClientNet* connection) {
    // Runs on that connection's own thread: arrange for it to be forgotten as the thread ends.
    tConnectionThreadEnd.task = [this, connection] { ClearActive(connection); };
    std::lock_guard lock(activeMutex_);
    active_ = connection;
}

void CQtClient::ClearActive(const CClientNet* onlyIf) {
    std::lock_guard lock(activeMutex_);
    if (!onlyIf || active_ == onlyIf) active_ = nullptr;
}

// The active connection stays locked while in use, so its thread cannot end (and the object
// cannot be destroyed) in the middle of a send.
bool CQtClient::SendToActive(const wire::Bytes& message) {
    std::lock_guard lock(activeMutex_);
    return active_ && Send(active_, message.data(), message.size());
}

// ---- Formats -----------------------------------------------------------------------------

CQtClient::VideoSize CQtClient::ChooseVideoSize(int32_t width, int32_t height,
                                                const std::vector<VideoSize>& formats) {
    const double w = width;
    const double h = height == 0 ? 100.0 : std::fabs(double(height));
    const double aspect = w / h;
    auto matches = [aspect](VideoSize f, double tolerance) {
        return f.height != 0 && std::fabs(double(f.width) / double(f.height) - aspect) <= tolerance;
    };
    for (double tolerance = 0.01; tolerance < 0.5; tolerance += 0.05) {
        for (const VideoSize& f : formats)
            if (f.width >= w && f.height >= h && matches(f, tolerance)) return f;
        const VideoSize* best = nullptr;
        for (const VideoSize& f : formats)
            if (matches(f, tolerance) && (!best || Area(f) > Area(*best))) best = &f;
        if (best) return *best;
    }
    return kFallbackSize;
}

CQtClient::VideoSize CQtClient::ChooseVideoSize() {
    CSharedMem* segment = Segment();
    const CamSharedMem::VideoFormat current =
        segment ? segment->GetCurrentVideoFormat() : CamSharedMem::VideoFormat{};
    std::lock_guard lock(formatsMutex_);
    lastWidth_ = current.width;
    lastHeight_ = current.height;
    return ChooseVideoSize(current.width, current.height, formats_);
}

void CQtClient::SetSharedMemFormats(const std::vector<VideoSize>& formats) {
    CSharedMem* segment = Segment();
    if (!segment) return;
    std::vector<CamSharedMem::VideoFormat> table;
    for (const VideoSize& f : formats)
        table.push_back({int32_t(f.width), int32_t(f.height), 30.0f, CamSharedMem::kPixelYUYV});
    segment->SetVideoFormats(table);
}

void CQtClient::Timer() {
    if (CSharedMem* segment = Segment()) FollowCurrentFormat(segment->GetCurrentVideoFormat());
}

// Asks the phone for the size that suits the virtual camera's format once that format has
// changed. Called by the timer and for every decoded picture, so a change is followed within a
// picture or two while the phone streams.
void CQtClient::FollowCurrentFormat(const CamSharedMem::VideoFormat& current) {
    {
        std::lock_guard lock(activeMutex_);
        if (!active_) return;
    }
    VideoSize size;
    {
        std::lock_guard lock(formatsMutex_);
        if (current.width == lastWidth_ && current.height == lastHeight_) return;
        lastWidth_ = current.width;
        lastHeight_ = current.height;
        size = ChooseVideoSize(current.width, current.height, formats_);
    }
    SendToActive(wire::MakeVideoSize(int32_t(size.width), int32_t(size.height)));
}

void CQtClient::SetDefaultFormat(int choice) {
    CSharedMem* segment = Segment();
    if (!segment || choice < 0) return;
    const std::vector<VideoSize> formats = GetFormats();
    if (choice == 0) {
        SetSharedMemFormats(formats);
        return;
    }
    if (size_t(choice) > formats.size()) return;  // not one of the offered choices
    const VideoSize chosen = formats[size_t(choice) - 1];
    const int32_t attached = __atomic_load_n(&segment->GetSegment()->attachCount, __ATOMIC_RELAXED);
    if (attached < 2) {
        // No camera reader: the application itself decides the current format.
        bool hasActive;
        {
            std::lock_guard lock(activeMutex_);
            hasActive = active_ != nullptr;
        }
        if (hasActive &&
            !SendToActive(wire::MakeVideoSize(int32_t(chosen.width), int32_t(chosen.height))))
            MyErr(errc::kFormatRequestUnsent);
    }
    SetSharedMemFormats({chosen});
}

// ---- Peer manager hooks ------------------------------------------------------------------

void CQtClient::HandleCamInfoMsg(CClientNet* connection, const wire::CamInfoMsg* message) {
    if (!connection || !message) return;
    SetActive(connection);

    std::vector<VideoSize> formats;
    for (const wire::CamInfoEntry& e : wire::ParseCamInfo(wire::MessageBytes(&message->hdr))) {
        const VideoSize size{uint32_t(e.width), uint32_t(e.height)};
        if (std::find(std::begin(kPhoneSizes), std::end(kPhoneSizes), size) !=
            std::end(kPhoneSizes))
            formats.push_back(size);
    }
    if (formats.empty()) formats.push_back(kFallbackSize);
    std::stable_sort(formats.begin(), formats.end(),
                     [](VideoSize a, VideoSize b) { return Area(a) < Area(b); });
    {
        std::lock_guard lock(formatsMutex_);
        formats_ = formats;
    }
    SetSharedMemFormats(formats);
    if (callback_) callback_->FormatListUpdated();

    const VideoSize size = ChooseVideoSize();
    const wire::Bytes request = wire::MakeVideoSize(int32_t(size.width), int32_t(size.height));
    if (!Send(connection, request.data(), request.size())) MyErr(errc::kSizeRequestUnsent);
    phoneConnected_.store(true, std::memory_order_relaxed);
    if (CSharedMem* segment = Segment()) segment->SetMobileConnected(true);
}

void CQtClient::HandleCamButtonMsg(wire::CamButton button, int value) {
    if (!callback_) return;
    switch (button) {
        case wire::kExposure:
            callback_->ExposureButton(value);
            break;
        case wire::kFlash:
            callback_->FlashButton(value);
            break;
        case wire::kFlip:
            callback_->FlipButton(value);
            break;
        case wire::kZoom:
            callback_->ZoomButton(value);
            break;
        case wire::kSwitchCamera:
            callback_->CameraButton(value);
            break;
        default:
            break;  // unknown buttons change nothing
    }
}

void CQtClient::PeerListUpdated() {
    std::lock_guard slots(SlotsMutex());  // a slot's interface stays alive while we call it
    for (MQtClientCallBack* cb : peerListCallBacks)
        if (cb) cb->PeerListUpdated();
}

void CQtClient::PeerDisconnected() {
    ClearActive();
    phoneConnected_.store(false, std::memory_order_relaxed);
    if (CSharedMem* segment = Segment()) segment->SetMobileConnected(false);
    if (callback_) callback_->PeerDisconnected();
}

// Another process may have cleared the segment's flag (it is shared memory): every packet of a
// connected phone sets it again, so that the microphone and the camera never take the phone
// for gone while it streams.
void CQtClient::RestateMobileConnected() {
    if (!phoneConnected_.load(std::memory_order_relaxed)) return;
    if (CSharedMem* segment = Segment()) segment->SetMobileConnected(true);
}

void CQtClient::VideoFrame(uint8_t* data, int length, float time) {
    RestateMobileConnected();
    if (!data || length <= 0) return;
    std::lock_guard lock(decoderMutex_);
    if (decoder_) decoder_->AddPacket(data, size_t(length), time);
}

void CQtClient::AudioFrame(int16_t* samples, int length) {
    RestateMobileConnected();
    CSharedMem* segment = Segment();
    if (segment && samples && length > 0) segment->NewAudioData(samples, unsigned(length));
}

// ---- Camera controls ---------------------------------------------------------------------

bool CQtClient::SendCamButtonMsg(wire::CamButton button, int value) {
    return SendToActive(wire::MakeCamButton(button, value));
}
bool CQtClient::ToggleCamera() {
    return SendCamButtonMsg(wire::kSwitchCamera, 0);
}
bool CQtClient::ToggleExposure() {
    return SendCamButtonMsg(wire::kExposure, 0);
}
bool CQtClient::ToggleFlash() {
    return SendCamButtonMsg(wire::kFlash, 0);
}
bool CQtClient::FlipImage() {
    return SendCamButtonMsg(wire::kFlip, 0);
}
bool CQtClient::SetZoom(int zoom) {
    return SendCamButtonMsg(wire::kZoom, zoom);
}

// ---- Frame delivery (decoder thread) -----------------------------------------------------

void CQtClient::SwDecReady() {
    float time = 0;
    AVFrame* frame = framePool_.GetFilledBuffer(&time);
    if (!frame) return;
    CSharedMem* segment = Segment();
    const CamSharedMem::VideoFormat format =
        segment ? segment->GetCurrentVideoFormat() : CamSharedMem::VideoFormat{};
    if (segment) FollowCurrentFormat(format);
    if (segment && DeliverPicture(*segment, format, frame, time)) {
        {
            std::lock_guard lock(activeMutex_);
            if (active_) SendVideoAckMsg(active_, time);
        }
        preview_.Render(frame);
    }
    framePool_.ReturnEmptyBuffer(frame);
}

// Converts the frame into a free segment slot (dropped when both slots wait for the reader).
// False when the current format cannot be produced at all.
bool CQtClient::DeliverPicture(CSharedMem& segment, const CamSharedMem::VideoFormat& format,
                               const AVFrame* frame, float time) {
    if (!KnownPixelFormat(format.pixelFormat)) {
        MyErr(errc::kUnusableFormat);
        return false;
    }
    CamSharedMem::Picture* picture = segment.GetEmptyBuffer();
    if (!picture) return true;
    frameconv::PictureLayout layout;
    if (frameconv::LayoutPicture(format.width, format.height, format.pixelFormat, picture->data,
                                 sizeof picture->data, layout) != frameconv::LayoutResult::kOk) {
        MyErr(errc::kUnusableFormat);  // a size no picture slot can hold
        return false;
    }
    picture->size = layout.size;
    frameconv::ConvertFrame(frame, layout, converter_);
    segment.NewPictureEvent(picture, time);
    return true;
}

bool CQtClient::GetPreviewImage(unsigned& width, unsigned& height, uint8_t*& data) {
    return preview_.Take(width, height, data);
}
