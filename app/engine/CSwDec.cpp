#include "CSwDec.h"

#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

#include "common/ClockAndErrors.h"

CSwDec::CSwDec(COutBuf& pool, MSwDecCallBack* callback) : callback_(callback), pool_(pool) {
    OpenCodec();
    packet_.reset(av_packet_alloc());
    if (packet_ && av_new_packet(packet_.get(), int(kRingCapacity)) < 0) packet_.reset();
    thread_ = std::thread(&CSwDec::Run, this);
}

void CSwDec::OpenCodec() {
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    codec_.reset(avcodec_alloc_context3(nullptr));
    if (!codec_) return;
    // Slice threading only: frame threading would delay every picture by several frames.
    codec_->thread_count = 0;
    codec_->thread_type = FF_THREAD_SLICE;
    av_opt_set_int(codec_.get(), "refcounted_frames", 1, 0);  // gone in newer libavcodec
    // Checked before any picture is allocated: one parameter set announcing a huge size would
    // otherwise make the decoder take gigabytes.
    av_opt_set_int(codec_.get(), "max_pixels", kMaxPixels, 0);
    // A decoder that failed to open reports per packet.
    if (!h264 || avcodec_open2(codec_.get(), h264, nullptr) < 0) MyErr(errc::kDecoderOpen);
}

CSwDec::~CSwDec() {
    {
        std::lock_guard lock(queueMutex_);
        running_ = false;
    }
    pool_.Interrupt();  // no waiting for a free frame while the last packets are decoded
    wake_.notify_one();
    thread_.join();
    pool_.Resume();  // the pool outlives us and may serve the next decoder
}

void CSwDec::AddPacket(const uint8_t* data, size_t length, float time) {
    if (!data || length == 0) return;  // nothing to decode
    {
        std::lock_guard lock(queueMutex_);
        if (ring_.Free() >= length) {
            ring_.write(reinterpret_cast<const char*>(data), length);
            queue_.push_back({length, time});
            wake_.notify_one();
            return;
        }
    }
    MyErr(errc::kDecoderRingFull);
}

// Waits for a packet and copies its payload into the packet buffer. False once stopped with
// nothing left: packets queued before destruction are still handed out.
bool CSwDec::TakeNext(Entry& entry) {
    std::unique_lock lock(queueMutex_);
    wake_.wait(lock, [this] { return !queue_.empty() || !running_; });
    if (queue_.empty()) return false;
    entry = queue_.front();
    queue_.pop_front();
    if (!codec_ || !PreparePacketBuffer()) {
        ring_.skip(entry.length);  // nothing can decode it
        entry.length = 0;
        return true;
    }
    ring_.read(reinterpret_cast<char*>(packet_->data), entry.length);
    std::memset(packet_->data + entry.length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet_->size = int(entry.length);
    return true;
}

// The decoder may still hold a reference to the last payload; never write into it then.
bool CSwDec::PreparePacketBuffer() {
    if (packet_ && packet_->buf && av_buffer_is_writable(packet_->buf)) return true;
    packet_.reset(av_packet_alloc());
    if (packet_ && av_new_packet(packet_.get(), int(kRingCapacity)) == 0) return true;
    packet_.reset();
    return false;
}

void CSwDec::Run() {
    Entry entry{};
    while (TakeNext(entry)) {
        if (entry.length > 0) Decode(entry);
        if (callback_) callback_->SwDecReady();
    }
}

void CSwDec::Decode(const Entry& entry) {
    SendPacket();
    if (RefusedOversize()) return;
    ReceiveFrame(entry.time);
}

// The decoder took the size of a stream larger than we publish and refused its pictures. Said
// once until a picture decodes again; a fresh decoder gives back the tables it built for that
// size. The connection stays: the next stream of a sane size decodes.
bool CSwDec::RefusedOversize() {
    if (int64_t(codec_->coded_width) * codec_->coded_height <= kMaxPixels) return false;
    if (!oversizeReported_) MyErr(errc::kDecoderOversize);
    oversizeReported_ = true;
    OpenCodec();
    return true;
}

void CSwDec::SendPacket() {
    const int rc = avcodec_send_packet(codec_.get(), packet_.get());
    if (rc == 0 || rc == AVERROR_INVALIDDATA) return;
    if (rc == AVERROR_EOF)
        MyErr(errc::kDecoderSendEof);
    else if (rc == AVERROR(EAGAIN))
        MyErr(errc::kDecoderSendAgain);
    else if (rc == AVERROR(EINVAL))
        MyErr(errc::kDecoderSendInvalid);
    else if (rc == AVERROR(ENOMEM))
        MyErr(errc::kDecoderSendMemory);
    else
        MyErr(errc::kDecoderSendOther);
}

void CSwDec::ReceiveFrame(float time) {
    AVFrame* frame = pool_.GetEmptyBuffer();
    if (!frame) return;
    const int rc = avcodec_receive_frame(codec_.get(), frame);
    if (rc == 0) {
        oversizeReported_ = false;
        pool_.ReturnFilledBuffer(frame, time);
        return;
    }
    pool_.ReturnEmptyBuffer(frame);
    if (rc == AVERROR_EOF)
        MyErr(errc::kDecoderReceiveEof);
    else if (rc == AVERROR(EINVAL))
        MyErr(errc::kDecoderReceiveInvalid);
    else if (rc != AVERROR(EAGAIN))
        MyErr(errc::kDecoderReceiveOther);
}
