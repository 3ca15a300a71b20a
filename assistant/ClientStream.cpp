#include "ClientStream.h"

#include <algorithm>

#include <mach/port_fd.h>

#include "Diagnostics.h"
#include "Frame.h"
#include "MediaTime.h"
#include "ThreadPriority.h"

namespace CMIO::DPA::Sample::Server {

ClientStream::ClientStream(mach_port_t client, PortRight framePort, FrameAvailableGuard& guard,
                           PictureBuffers& pictures)
    : mClient(client),
      mFramePort(std::move(framePort)),
      mGuard(guard),
      mPictures(pictures),
      mExtensionTiming(ToRecord(kCMTimingInfoInvalid)) {
    mThread = std::thread([this] { MessageThreadEntry(); });
}

ClientStream::~ClientStream() {
    {
        std::lock_guard lock(mGuard.mutex);
        mStop = true;
        mGuard.condition.notify_all();
    }
    mThread.join();
    while (!Empty())
        PopHead();
}

bool ClientStream::Enqueue(const std::shared_ptr<Frame>& frame) {
    std::lock_guard lock(mQueueMutex);
    if (mQueue.size() >= size_t(kQueueCapacity)) return false;
    frame->AddClient(mClient);
    mQueue.push_back(frame);
    return true;
}

bool ClientStream::Empty() const {
    std::lock_guard lock(mQueueMutex);
    return mQueue.empty();
}

std::shared_ptr<Frame> ClientStream::Head() const {
    std::lock_guard lock(mQueueMutex);
    return mQueue.empty() ? nullptr : mQueue.front();
}

bool ClientStream::NewerWaiting() const {
    std::lock_guard lock(mQueueMutex);
    return mQueue.size() > 1;
}

// Lets go of the head; the frame goes with the last of its holders.
void ClientStream::PopHead() {
    std::shared_ptr<Frame> frame;
    {
        std::lock_guard lock(mQueueMutex);
        frame = std::move(mQueue.front());
        mQueue.pop_front();
    }
    frame->RemoveClient(mClient);
}

void ClientStream::MessageThreadEntry() {
    RaiseFramePathPriority();
    while (!mStop) {
        if (const std::shared_ptr<Frame> frame = Head()) {
            // A frame with a newer one behind it is late: it is passed over as if the client's
            // port had not taken it, so a client that fell behind gets the newest picture next
            // instead of working through old ones.
            if (NewerWaiting())
                NoteSendFailure(frame->Info(), frame->Info().discontinuityFlags | mPendingFlags);
            else
                SendFrameArrivedMessage(*frame);
            PopHead();
            continue;
        }
        std::unique_lock lock(mGuard.mutex);
        if (Empty() && !mStop) mGuard.condition.wait(lock);
    }
}

void ClientStream::SendFrameArrivedMessage(Frame& frame) {
    if (!mFramePort) return;
    Picture& picture = frame.GetPicture();
    const uint8_t* bytes = mPictures.Pin(picture);
    if (!bytes) return;  // its memory went to a newer picture: passed over
    FrameInfo info = frame.Info();
    info.discontinuityFlags |= mPendingFlags;
    const uint32_t flags = info.discontinuityFlags;
    if (flags & ~Discontinuity::kDurationWasExtended) {
        mExtensionHostTime = 0;
    } else if (mExtensionHostTime) {
        info.hostTime = mExtensionHostTime;
        const TimeRecord duration = AddDurations(mExtensionTiming.duration, info.timing.duration);
        info.timing = mExtensionTiming;
        info.timing.duration = duration;
        info.discontinuityFlags |= Discontinuity::kDurationWasExtended;
    }
    const int backlog = tovra_mach_send_backlog(mFramePort.Get());
    const kern_return_t kr = TooManyUnread(backlog, picture.Size())
                                 ? MACH_SEND_TIMED_OUT
                                 : SendFrameArrived(mFramePort.Get(), info, bytes, picture.Size());
    mPictures.Unpin(picture);
    if (kr == KERN_SUCCESS) {
        if (backlog == 0) LearnUnreadCost();
        mPendingFlags = 0;
        mExtensionHostTime = 0;
        return;
    }
    Log(kLogEvent, "SendFrameArrivedMessage() - Error sending frame to port %d 0x%08X",
        int(mFramePort.Get()), unsigned(kr));
    NoteSendFailure(frame.Info(), flags);
}

// Every frame sent and not yet read holds its own copy of the picture in the client's port: one
// that does not read misses frames once a few are waiting, as if its port took none.
bool ClientStream::TooManyUnread(int backlog, uint32_t pictureSize) const {
    if (mUnreadCost <= 0 || backlog <= 0 || pictureSize == 0) return false;
    const size_t allowed = std::max(kMinUnreadFrames, kMaxUnreadBytes / pictureSize);
    return size_t(backlog / mUnreadCost) >= allowed;
}

// What one frame message holds while it waits: the backlog right after one went into an empty
// port (unknown while the client reads faster than that).
void ClientStream::LearnUnreadCost() {
    if (const int one = tovra_mach_send_backlog(mFramePort.Get()); one > 0) mUnreadCost = one;
}

void ClientStream::NoteSendFailure(const FrameInfo& frame, uint32_t flags) {
    if (flags & ~Discontinuity::kDurationWasExtended) {
        mPendingFlags = flags | Discontinuity::kStream;
    } else if (mExtensionHostTime) {
        mExtensionTiming.duration = AddDurations(mExtensionTiming.duration, frame.timing.duration);
    } else {
        mExtensionHostTime = frame.hostTime;
        mExtensionTiming = frame.timing;
    }
}

}  // namespace CMIO::DPA::Sample::Server
