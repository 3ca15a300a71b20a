/*
 * Runs fuzzer bytes through Server::DispatchRequest as if mach_msg had delivered them.
 * FuzzOneRequest copies the input into a zeroed static buffer and drops it when ForEachDescriptor
 * finds a descriptor table that cannot be delivered. It then rewrites the header, and Deliver
 * gives port descriptors a fake name and regions fresh memory. After dispatch it checks the
 * reply's size and id. The request is destroyed when the reply is an error; otherwise the server
 * must have emptied its descriptors. One FakeAssistant serves every input, and its kept ports are
 * drained after each one.
 */
#include "ServerFuzzHarness.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <bytes/ByteReader.h>
#include <mach/mach.h>

#include "FakeAssistant.h"
#include "SampleRequests.h"
#include "protocol/dpa/ServerDispatch.h"

namespace tovra_test {

namespace {

// Delivered regions are capped at 64 KiB, so a huge size in the input cannot make the harness
// allocate without bound.
constexpr size_t kMaxRequest = 8192;
constexpr uint32_t kMaxRegion = 64u << 10;

// Function-local static: built once and reused across inputs, which is why FuzzOneRequest takes
// its kept ports after each run.
FakeAssistant& Assistant() {
    static FakeAssistant assistant;
    return assistant;
}

void Require(bool rule) {
    // Aborting rather than returning makes libFuzzer record the input as a crash.
    if (!rule) std::abort();
}

// Calls `visit(offset, type)` for each descriptor of a complex message in order; answers false
// when they do not fit in `size` or one is of a kind delivery refuses.
template <typename Visit>
bool ForEachDescriptor(const uint8_t* message, size_t size, Visit visit) {
    bytes::ByteReader r(message, size);
    uint32_t bits = 0, count = 0;
    // If the read fails, bits stays 0 and the message is treated as simple.
    r.Read(0, bits);
    if (!(bits & MACH_MSGH_BITS_COMPLEX)) return true;
    if (!r.Read(sizeof(mach_msg_header_t), count) || count > kTovraMaxDescriptors) return false;
    // Descriptors begin after mach_msg_base_t (header plus count). Both kinds keep their type at
    // byte 11. For example, a port then a region sit at 28 and 40 and end at 56.
    size_t at = sizeof(mach_msg_base_t);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t type = 0xff;
        if (!r.Read(at + 11, type)) return false;
        const size_t length = type == MACH_MSG_PORT_DESCRIPTOR  ? sizeof(mach_msg_port_descriptor_t)
                              : type == MACH_MSG_OOL_DESCRIPTOR ? sizeof(mach_msg_ool_descriptor_t)
                                                                : 0;
        // A type other than port or out-of-line gives length 0 and marks the whole message as
        // undeliverable.
        if (!length || !r.Has(at, length)) return false;
        visit(at, type);
        at += length;
    }
    return true;
}

void Deliver(uint8_t* message, size_t size) {
    // The result is ignored: FuzzOneRequest has already checked that the descriptors fit. Non-null
    // port names become kFakeNotifyPort and null ones stay null. Regions get new memory filled
    // with 0xA5, with size 0 when allocation fails. Release leaves the memory owned by the
    // message.
    ForEachDescriptor(message, size, [&](size_t at, uint8_t type) {
        if (type == MACH_MSG_PORT_DESCRIPTOR) {
            mach_msg_port_descriptor_t d;
            std::memcpy(&d, message + at, sizeof(d));
            if (d.name) d.name = kFakeNotifyPort;
            std::memcpy(message + at, &d, sizeof(d));
            return;
        }
        mach_msg_ool_descriptor_t d;
        std::memcpy(&d, message + at, sizeof(d));
        d.size = std::min(d.size, kMaxRegion);
        VMRegion region;
        if (VMRegion::Allocate(d.size, region) != KERN_SUCCESS) d.size = 0;
        if (d.size) std::memset(region.Data(), 0xA5, d.size);
        d.address = region.Release();
        std::memcpy(message + at, &d, sizeof(d));
    });
}

// True when every port name is null and every region has a null address or zero size, meaning the
// server cleared all it took over.
bool HoldsNothing(const uint8_t* message, size_t size) {
    bool empty = true;
    ForEachDescriptor(message, size, [&](size_t at, uint8_t type) {
        if (type == MACH_MSG_PORT_DESCRIPTOR) {
            mach_msg_port_descriptor_t d;
            std::memcpy(&d, message + at, sizeof(d));
            empty = empty && d.name == MACH_PORT_NULL;
        } else {
            mach_msg_ool_descriptor_t d;
            std::memcpy(&d, message + at, sizeof(d));
            empty = empty && (d.address == nullptr || d.size == 0);
        }
    });
    return empty;
}

}  // namespace

void FuzzOneRequest(const uint8_t* data, size_t size) {
    alignas(8) static uint8_t request[kMaxRequest + MAX_TRAILER_SIZE];
    alignas(8) static uint8_t reply[Server::kMaxReplySize];
    // The buffer is zeroed before each input. Raising size to the header's size afterwards turns a
    // short input into a zero-padded header rather than a read past the data.
    size = std::min(size, kMaxRequest);
    std::memset(request, 0, sizeof(request));
    std::memcpy(request, data, size);
    size = std::max(size, sizeof(mach_msg_header_t));
    if (!ForEachDescriptor(request, size, [](size_t, uint8_t) {})) return;  // not deliverable

    mach_msg_header_t head;
    std::memcpy(&head, request, sizeof(head));
    // Only the complex bit is kept. No reply port and the client port as local mirror what the
    // server sees, and msgh_size is the delivered length.
    head.msgh_bits &= MACH_MSGH_BITS_COMPLEX;
    head.msgh_size = mach_msg_size_t(size);
    head.msgh_remote_port = MACH_PORT_NULL;
    head.msgh_local_port = kFakeClientPort;
    std::memcpy(request, &head, sizeof(head));
    Deliver(request, size);

    auto* in = reinterpret_cast<mach_msg_header_t*>(request);
    auto* out = reinterpret_cast<mach_msg_header_t*>(reply);
    std::memset(reply, 0, sizeof(reply));
    Server::DispatchRequest(&Assistant(), in, out);

    mig_reply_error_t answer;
    std::memcpy(&answer, reply, sizeof(answer));
    Require(answer.Head.msgh_size >= sizeof(mach_msg_header_t) &&
            answer.Head.msgh_size <= Server::kMaxReplySize);
    // The addition is done unsigned so an id near the top of the range wraps instead of
    // overflowing a signed int.
    Require(answer.Head.msgh_id == mach_msg_id_t(uint32_t(head.msgh_id) + 100));
    // A 36-byte simple reply with a nonzero code means the server did not consume the request.
    // mach_msg_server would then destroy it; any other reply must leave the request empty.
    const bool failed = !(answer.Head.msgh_bits & MACH_MSGH_BITS_COMPLEX) &&
                        answer.Head.msgh_size == sizeof(answer) && answer.RetCode != 0;
    if (failed)
        mach_msg_destroy(in);  // not consumed: release what it still holds
    else
        Require(HoldsNothing(request, size));
    mach_msg_destroy(out);
    Assistant().TakeKeptPorts();
}

}  // namespace tovra_test
