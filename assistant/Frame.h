// One picture period as the pump made it: what the frame message says, and the picture it
// shows. Reference counted by the clients whose queues hold it; the last RemoveClient deletes it.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include <mach/mach_types.h>

#include "PictureBuffers.h"
#include "protocol/dpa/FrameArrived.h"

namespace CMIO::DPA::Sample::Server {

class Frame {
public:
    Frame(const FrameInfo& info, std::shared_ptr<Picture> picture);
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    const FrameInfo& Info() const { return mInfo; }
    Picture& GetPicture() const { return *mPicture; }

    void AddClient(mach_port_t client);
    // Drops `client`'s reference (0 for none); deletes the frame when no client is left.
    static void RemoveClient(Frame* frame, mach_port_t client);

private:
    ~Frame() = default;

    FrameInfo mInfo;
    std::shared_ptr<Picture> mPicture;
    std::mutex mClientsMutex;  // "frame clients mutex"
    std::set<mach_port_t> mClients;
};

}  // namespace CMIO::DPA::Sample::Server
