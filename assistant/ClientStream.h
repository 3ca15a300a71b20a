// One client's share of a running stream: its queue of frames and the message thread that sends
// them to the client's frame port. A client that does not take a message within 15 ms misses
// that frame; its next message carries the earliest missed frame's times with the summed
// duration (bit 0x8000), or the stream discontinuity bit when a discontinuity was pending.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <mach/mach_types.h>

#include "FrameAvailableGuard.h"
#include "PictureBuffers.h"
#include "protocol/dpa/FrameArrived.h"
#include "protocol/dpa/PortRight.h"

namespace CMIO::DPA::Sample::Server {

class Frame;

class ClientStream {
public:
    static constexpr int32_t kQueueCapacity = 30;
    // Picture bytes of frames sent and still waiting in the client's port, beyond which it
    // misses frames; it may always have two waiting.
    static constexpr size_t kMaxUnreadBytes = size_t(24) << 20;
    static constexpr size_t kMinUnreadFrames = 2;

    // Takes the frame port over and starts the message thread.
    ClientStream(mach_port_t client, PortRight framePort, FrameAvailableGuard& guard,
                 PictureBuffers& pictures);
    // Stops and joins the message thread, then releases the frames still queued.
    ~ClientStream();
    ClientStream(const ClientStream&) = delete;
    ClientStream& operator=(const ClientStream&) = delete;

    mach_port_t Client() const { return mClient; }
    // The pump's side of the queue: a full queue passes the frame over (answers false).
    bool Enqueue(const std::shared_ptr<Frame>& frame);
    bool Empty() const;

private:
    std::shared_ptr<Frame> Head() const;
    bool NewerWaiting() const;
    void PopHead();
    void MessageThreadEntry();
    void SendFrameArrivedMessage(Frame& frame);
    void NoteSendFailure(const FrameInfo& frame, uint32_t flags);
    bool TooManyUnread(int backlog, uint32_t pictureSize) const;
    void LearnUnreadCost();

    const mach_port_t mClient;
    PortRight mFramePort;
    FrameAvailableGuard& mGuard;
    PictureBuffers& mPictures;
    mutable std::mutex mQueueMutex;
    std::deque<std::shared_ptr<Frame>> mQueue;  // oldest first; the head is being sent
    // Touched by the message thread only.
    uint32_t mPendingFlags = 0;
    uint64_t mExtensionHostTime = 0;  // 0: no extension
    int mUnreadCost = 0;              // bytes one unread frame message holds; 0: not known yet
    TimingRecord mExtensionTiming;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

}  // namespace CMIO::DPA::Sample::Server
