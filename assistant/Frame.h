// One picture period as the pump made it: what the frame message says, and the picture it
// shows. Shared by the client queues that hold it: it goes with the last of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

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

    // Log a client's queue taking and releasing the frame; its shared pointer is what keeps it.
    void AddClient(mach_port_t client);
    void RemoveClient(mach_port_t client);

private:
    FrameInfo mInfo;
    std::shared_ptr<Picture> mPicture;
    std::atomic<size_t> mClients{0};  // queues holding the frame
};

}  // namespace CMIO::DPA::Sample::Server
