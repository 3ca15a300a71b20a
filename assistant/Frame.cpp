/*
 * Holds one frame's message info with its shared picture, and counts the client queues holding it
 * only for logging; the atomic count lets queues on different threads add and remove without a
 * lock.
 */
#include "Frame.h"

#include "Diagnostics.h"

namespace CMIO::DPA::Sample::Server {

Frame::Frame(const FrameInfo& info, std::shared_ptr<Picture> picture)
    : mInfo(info), mPicture(std::move(picture)) {}

void Frame::AddClient(mach_port_t client) {
    const size_t count = ++mClients;
    Log(kLogPerFrame, "Frame::AddClient: frame (%p) - Adding client - %u with count: %zu",
        static_cast<void*>(this), client, count);
}

void Frame::RemoveClient(mach_port_t client) {
    const size_t count = --mClients;
    Log(kLogPerFrame,
        "Frame::RemoveClient: Native frame (%p) - Removing client - %u with count: %zu",
        static_cast<void*>(this), client, count);
}

}  // namespace CMIO::DPA::Sample::Server
