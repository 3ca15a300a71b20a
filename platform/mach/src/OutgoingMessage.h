// One message on its way out: the packet built from the caller's message, the descriptors it
// carries, and what must happen to the sender's rights and regions once it is sent, or be undone
// when it is not.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <mach/message.h>

#include "SharedFd.h"

namespace tovra::mach {

class Port;
class Space;

class OutgoingMessage {
public:
    // Copies and checks the caller's message and resolves every right it names (space locked).
    mach_msg_return_t Prepare(Space& s, const mach_msg_header_t* msg, mach_msg_size_t size);
    // Copies the out-of-line regions into sealed memfds (space unlocked: may take a while).
    mach_msg_return_t CopyRegions();
    // Sends the packet, waiting for room up to TIMEOUT_MS (-1: no limit).
    mach_msg_return_t Transmit(int timeoutMs);
    // After a send: consumes moved rights and released regions (space locked).
    void Commit(Space& s);
    // After a failure: withdraws the rights made for this message (space locked).
    void Rollback();

private:
    struct Made {
        std::shared_ptr<Port> port;
        int receiverEnd;
    };
    struct Moved {
        mach_port_name_t name;
        SharedFd fd;
        bool sendOnce;
    };
    struct Region {
        const void* address;
        uint32_t size;
        bool deallocate;
        size_t fdIndex;
        size_t offset;  // of its descriptor
        bool pooled = false;
    };

    mach_msg_return_t Resolve(Space& s, mach_port_name_t name, mach_msg_type_name_t disposition,
                              mach_msg_return_t invalid, SharedFd& fd,
                              mach_msg_type_name_t& received);
    mach_msg_return_t PrepareBody(Space& s);
    mach_msg_return_t PreparePort(Space& s, size_t offset);
    mach_msg_return_t PrepareRegion(size_t offset);

    std::vector<uint8_t> bytes_;
    SharedFd dest_;
    std::vector<SharedFd> fds_;
    std::vector<Made> made_;
    std::vector<Moved> moved_;
    std::vector<Region> regions_;
};

}  // namespace tovra::mach
