// Software H.264 decoder with a thread of its own. The connection thread queues payloads with
// AddPacket and returns at once; the decoder thread decodes them in order into the frame pool
// and tells its owner after every packet.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include <ffptr/FfmpegPtr.h>
#include "COutBuf.h"
#include "RingBuffer.h"

class MSwDecCallBack {
public:
    // Called on the decoder thread after every packet, whether or not it gave a picture.
    virtual void SwDecReady() = 0;
    virtual ~MSwDecCallBack() = default;
};

class CSwDec {
public:
    static constexpr size_t kRingCapacity = 2000000;
    // The largest picture the application publishes: 3840 x 2160. Larger streams are refused.
    static constexpr int64_t kMaxPixels = 3840 * 2160;

    CSwDec(COutBuf& pool, MSwDecCallBack* callback);
    // Decodes whatever is still queued, then stops and joins the decoder thread.
    ~CSwDec();
    CSwDec(const CSwDec&) = delete;
    CSwDec& operator=(const CSwDec&) = delete;

    // Queues one payload; drops it with ("sd", 86) when the ring has no room for it. Streams
    // larger than kMaxPixels are refused with one ("sd", 170).
    void AddPacket(const uint8_t* data, size_t length, float time);

private:
    struct Entry {
        uint64_t length;
        float time;
    };

    void OpenCodec();
    void Run();
    bool TakeNext(Entry& entry);
    bool PreparePacketBuffer();
    void Decode(const Entry& entry);
    void SendPacket();
    bool RefusedOversize();
    void ReceiveFrame(float time);

    MSwDecCallBack* callback_;
    COutBuf& pool_;

    ffptr::CodecContext codec_;
    ffptr::Packet packet_;
    bool oversizeReported_ = false;  // decoder thread only

    std::mutex queueMutex_;  // guards ring_, queue_ and running_
    std::condition_variable wake_;
    RingBuffer ring_{kRingCapacity};
    std::deque<Entry> queue_;
    bool running_ = true;

    std::thread thread_;  // last: started once everything above exists
};
