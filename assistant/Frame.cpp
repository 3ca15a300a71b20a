#include "Frame.h"

#include "Diagnostics.h"

namespace CMIO::DPA::Sample::Server {

Frame::Frame(const FrameInfo& info, std::shared_ptr<Picture> picture)
    : mInfo(info), mPicture(std::move(picture)) {}

void Frame::AddClient(mach_port_t client) {
    std::lock_guard lock(mClientsMutex);
    mClients.insert(client);
    Log(kLogPerFrame, "Frame::AddClient: frame (%p) - Adding client - %u with count: %zu",
        static_cast<void*>(this), client, mClients.size());
}

void Frame::RemoveClient(Frame* frame, mach_port_t client) {
    bool last = false;
    {
        std::lock_guard lock(frame->mClientsMutex);
        frame->mClients.erase(client);
        Log(kLogPerFrame,
            "Frame::RemoveClient: Native frame (%p) - Removing client - %u with count: %zu",
            static_cast<void*>(frame), client, frame->mClients.size());
        last = frame->mClients.empty();
    }
    if (last) delete frame;
}

}  // namespace CMIO::DPA::Sample::Server
