/*
 * Client side of the message set. Each CMIODPASample call builds its request struct and copies it
 * into a Buffer. SendAndReceive sends it with the thread's reply port and waits on that port, so
 * the reply overwrites the request in the same buffer. A Reply then checks the answer's id and
 * shape before any field, port or region is taken out, and releases whatever was not taken.
 * ResultCall and RegionCall serve the requests whose reply is only a status or one out-of-line
 * region, while Connect, SetControl and ProcessRS422Command read their own replies. Outputs are
 * cleared before sending, so a failure leaves them empty or zero.
 */
#include "ClientStubs.h"

#include <algorithm>
#include <cstring>

#include <bytes/ByteReader.h>

#include "ReceivedMessage.h"

namespace {

using namespace CMIO::DPA::Sample;
using namespace CMIO::DPA::Sample::Messages;

// This is the largest success reply; the receive side of the buffer must hold it plus the trailer
// the kernel appends.
constexpr size_t kMaxReplySize =
    std::max({sizeof(ConnectReply), sizeof(RegionReply), sizeof(SetControlReply),
              sizeof(ProcessRS422CommandReply)});

// Holds the request while it is sent and the reply (with its trailer) once it arrives.
union alignas(8) Buffer {
    mach_msg_header_t head;
    // Requests and replies share this storage; the RS422 request is the one sized here, and Put's
    // static_assert checks that every other request fits.
    uint8_t bytes[std::max(sizeof(ProcessRS422CommandRequest), kMaxReplySize + MAX_TRAILER_SIZE)];
};

// How long a request may wait to be taken by the service, and then again for its answer. The
// assistant answers within milliseconds; its slowest request (stopping a stream) waits at most a
// second for queues to drain, and other programs' requests may be served first. Ten seconds
// trip only on a service that does not answer at all (stopped, or a listener that never reads).
constexpr mach_msg_timeout_t kRequestTimeoutMs = 10000;

// Matches the codes whose upper 20 bits equal this pattern, the group treated here as a failure
// while waiting for the reply.
bool IsReceiveError(kern_return_t kr) {
    return (uint32_t(kr) & 0xFFFFF000u) == 0x10004000u;
}

// Sends the request at the start of `buffer` and waits for its reply on the thread's reply
// port, each for a bounded time. Answers the transport result. A reply port that gave up is
// destroyed, so an answer that comes late is never taken for the next request's.
kern_return_t SendAndReceive(Buffer& buffer, mach_port_t destination, mach_msg_id_t id,
                             mach_msg_size_t size) {
    // Read before the bits are rewritten: Complex() set this flag on requests that carry
    // descriptors, and it must survive the rewrite.
    const bool complex = buffer.head.msgh_bits & MACH_MSGH_BITS_COMPLEX;
    mach_port_t replyPort = mig_get_reply_port();
    // The caller keeps its send right to the destination (copied, not moved), and the server gets
    // a send-once right, made from the reply port, to answer on.
    buffer.head.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE) |
                            (complex ? MACH_MSGH_BITS_COMPLEX : 0);
    buffer.head.msgh_size = size;
    buffer.head.msgh_remote_port = destination;
    buffer.head.msgh_local_port = replyPort;
    buffer.head.msgh_voucher_port = MACH_PORT_NULL;
    buffer.head.msgh_id = id;
    // One call sends and then receives on the reply port; each half may wait up to
    // kRequestTimeoutMs, and the reply may fill the whole buffer.
    kern_return_t kr =
        mach_msg(&buffer.head, MACH_SEND_MSG | MACH_SEND_TIMEOUT | MACH_RCV_MSG | MACH_RCV_TIMEOUT,
                 size, sizeof(buffer), replyPort, kRequestTimeoutMs, MACH_PORT_NULL);
    // The next mig_get_reply_port then allocates a fresh port, so nothing still bound for the old
    // one can reach a later call.
    if (kr == MACH_SEND_INVALID_REPLY || IsReceiveError(kr)) mig_dealloc_reply_port(replyPort);
    return kr;
}

// A received reply; whatever the caller did not take out of it is released with it.
class Reply {
public:
    explicit Reply(Buffer& buffer) : message_(&buffer.head, sizeof(buffer)) {}
    // Runs on every return path after a receive, including the error returns after Check, so the
    // rights and regions of a rejected reply are released too.
    ~Reply() { mach_msg_destroy(message_.Raw()); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ReceivedMessage& Message() { return message_; }

    // 0 when the reply has the success shape; the result of an error reply; or the
    // generator's code for a reply that is neither.
    kern_return_t Check(mach_msg_id_t requestId, bool complex, uint32_t size,
                        uint32_t descriptors) const {
        // The kernel sends this notification when the server's send-once reply right is destroyed
        // unused, for example because the server ended.
        if (message_.Id() == MACH_NOTIFY_SEND_ONCE) return MIG_SERVER_DIED;
        // Every reply id is its request id plus kReplyIdOffset; any other id marks a message meant
        // for another request.
        if (message_.Id() != requestId + kReplyIdOffset) return MIG_REPLY_MISMATCH;
        // A status-only reply is what the server sends on failure. With status 0 it counts as
        // success only for calls whose success reply has this same shape, so a RegionCall that
        // receives it with 0 yields MIG_TYPE_ERROR.
        if (message_.HasShape(false, sizeof(ResultReply), 0)) {
            ResultReply r;
            message_.Read(0, r);
            if (r.result != KERN_SUCCESS) return r.result;
            return !complex && size == sizeof(ResultReply) ? KERN_SUCCESS : MIG_TYPE_ERROR;
        }
        // Otherwise the complex flag, the size and the descriptor count must all match the success
        // shape.
        return message_.HasShape(complex, size, descriptors) ? KERN_SUCCESS : MIG_TYPE_ERROR;
    }

private:
    ReceivedMessage message_;
};

template <typename T>
void Put(Buffer& buffer, const T& request) {
    // Put copies to the start of the buffer, where the header sits, so bits set in the request,
    // such as COMPLEX, reach SendAndReceive.
    static_assert(sizeof(T) <= sizeof(Buffer));
    std::memcpy(buffer.bytes, &request, sizeof(T));
}

// The disposition tells the kernel which right to make from the caller's name: a send-once right
// for notification ports, a send right for the frame port.
mach_msg_port_descriptor_t PortDescriptor(mach_port_t name, mach_msg_type_name_t disposition) {
    mach_msg_port_descriptor_t d{};
    d.name = name;
    d.disposition = uint8_t(disposition);
    d.type = MACH_MSG_PORT_DESCRIPTOR;
    return d;
}

mach_msg_ool_descriptor_t OutOfLine(CMIODPASampleBytes bytes) {
    mach_msg_ool_descriptor_t d{};
    // An empty span is sent as a null address of size 0, and deallocate false leaves the caller's
    // memory mapped after the send.
    d.address = bytes.empty() ? nullptr : const_cast<uint8_t*>(bytes.data());
    d.deallocate = false;
    d.copy = MACH_MSG_VIRTUAL_COPY;
    d.type = MACH_MSG_OOL_DESCRIPTOR;
    d.size = mach_msg_size_t(bytes.size());
    return d;
}

// A request whose reply is the result only.
template <typename T>
kern_return_t ResultCall(mach_port_t destination, mach_msg_id_t id, const T& request) {
    Buffer buffer;
    Put(buffer, request);
    // A transport failure returns before a Reply exists, so no received message is destroyed.
    if (kern_return_t kr = SendAndReceive(buffer, destination, id, sizeof(T))) return kr;
    return Reply(buffer).Check(id, false, sizeof(ResultReply), 0);
}

// A request whose reply carries one region of `count` elements of `elementSize` bytes.
template <typename T>
kern_return_t RegionCall(mach_port_t destination, mach_msg_id_t id, const T& request,
                         size_t elementSize, VMRegion& region, uint32_t& count) {
    // Cleared first so that every failure below leaves an empty region and a zero count.
    region.Reset();
    count = 0;
    Buffer buffer;
    Put(buffer, request);
    if (kern_return_t kr = SendAndReceive(buffer, destination, id, sizeof(T))) return kr;
    Reply reply(buffer);
    if (kern_return_t kr = reply.Check(id, true, sizeof(RegionReply), 1)) return kr;
    RegionReply r;
    reply.Message().Read(0, r);
    constexpr size_t kRegion = offsetof(RegionReply, region);
    // The expected size is computed in 64 bits, so a huge count cannot wrap; for example, a count
    // of 3 with 16-byte elements is checked against 48 bytes.
    if (!reply.Message().HasRegion(kRegion, uint64_t(r.count) * elementSize)) return MIG_TYPE_ERROR;
    // Taking the region out of the message keeps Reply's destructor from releasing it; the caller
    // owns it from here.
    region = reply.Message().TakeRegion(kRegion);
    count = r.count;
    return KERN_SUCCESS;
}

// Holds the fields common to the stream and deck requests; DeckJog and DeckCueTo embed it and add
// their own fields.
StreamRequest MakeStreamRequest(uint64_t guid, uint32_t scope, uint32_t element) {
    StreamRequest r{};
    r.ndr = NDR_record;
    r.guid = guid;
    r.scope = scope;
    r.element = element;
    return r;
}

// Marks the request complex; the caller must still set body.msgh_descriptor_count to the number of
// descriptors it fills.
template <typename T>
T Complex() {
    T r{};
    r.head.msgh_bits = MACH_MSGH_BITS_COMPLEX;
    return r;
}

}  // namespace

kern_return_t CMIODPASampleConnect(mach_port_t service, int32_t pid, mach_port_t& client) {
    // Cleared first so that a failed call never hands back a stale name.
    client = MACH_PORT_NULL;
    ConnectRequest in{};
    in.ndr = NDR_record;
    in.pid = pid;
    Buffer buffer;
    Put(buffer, in);
    if (kern_return_t kr = SendAndReceive(buffer, service, kConnect, sizeof(in))) return kr;
    Reply reply(buffer);
    if (kern_return_t kr = reply.Check(kConnect, true, sizeof(ConnectReply), 1)) return kr;
    constexpr size_t kPort = offsetof(ConnectReply, client);
    // The descriptor must carry a send right; otherwise the reply is refused as malformed.
    if (!reply.Message().HasPort(kPort, MACH_MSG_TYPE_PORT_SEND, true)) return MIG_TYPE_ERROR;
    // TakePort moves the right out of the message and Release hands it to the caller, who owns it
    // from here, so Reply's destructor no longer touches it.
    client = reply.Message().TakePort(kPort).Release();
    return KERN_SUCCESS;
}

kern_return_t CMIODPASampleDisconnect(mach_port_t client) {
    // Sent to the client port that Connect returned, not to the service.
    return ResultCall(client, kDisconnect, DisconnectRequest{});
}

kern_return_t CMIODPASampleGetDeviceStates(mach_port_t client, mach_port_t notificationPort,
                                           VMRegion& deviceStates, uint32_t& count) {
    auto in = Complex<GetDeviceStatesRequest>();
    in.body.msgh_descriptor_count = 1;
    in.notificationPort = PortDescriptor(notificationPort, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    return RegionCall(client, kGetDeviceStates, in, sizeof(DeviceState), deviceStates, count);
}

kern_return_t CMIODPASampleGetProperties(mach_port_t client, mach_port_t notificationPort,
                                         uint64_t guid, uint64_t time,
                                         const PropertyAddress& address, VMRegion& addresses,
                                         uint32_t& count) {
    auto in = Complex<GetPropertiesRequest>();
    in.body.msgh_descriptor_count = 1;
    in.notificationPort = PortDescriptor(notificationPort, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    in.ndr = NDR_record;
    in.guid = guid;
    in.time = time;
    in.address = address;
    return RegionCall(client, kGetProperties, in, sizeof(PropertyAddress), addresses, count);
}

kern_return_t CMIODPASampleSetPropertyState(mach_port_t client, uint64_t guid,
                                            uint32_t sendChangedNotifications,
                                            const PropertyAddress& address,
                                            CMIODPASampleBytes qualifier, CMIODPASampleBytes data) {
    // Both out-of-line arrays are bounded before anything is built; their sizes also travel inline
    // in qualifierSize and dataSize.
    if (qualifier.size() > kTovraMaxOutOfLine || data.size() > kTovraMaxOutOfLine)
        return MIG_ARRAY_TOO_LARGE;
    auto in = Complex<SetPropertyStateRequest>();
    in.body.msgh_descriptor_count = 2;
    in.qualifier = OutOfLine(qualifier);
    in.data = OutOfLine(data);
    in.ndr = NDR_record;
    in.guid = guid;
    in.sendChangedNotifications = sendChangedNotifications;
    in.address = address;
    in.qualifierSize = uint32_t(qualifier.size());
    in.dataSize = uint32_t(data.size());
    return ResultCall(client, kSetPropertyState, in);
}

kern_return_t CMIODPASampleGetPropertyState(mach_port_t client, uint64_t guid,
                                            const PropertyAddress& address,
                                            CMIODPASampleBytes qualifier, VMRegion& data) {
    if (qualifier.size() > kTovraMaxOutOfLine) return MIG_ARRAY_TOO_LARGE;
    auto in = Complex<GetPropertyStateRequest>();
    in.body.msgh_descriptor_count = 1;
    in.qualifier = OutOfLine(qualifier);
    in.ndr = NDR_record;
    in.guid = guid;
    in.address = address;
    in.qualifierSize = uint32_t(qualifier.size());
    uint32_t size = 0;
    // An element size of 1 makes the reply's count a byte count that is checked against the
    // region; the count itself is not handed back.
    return RegionCall(client, kGetPropertyState, in, 1, data, size);
}

kern_return_t CMIODPASampleGetControls(mach_port_t client, mach_port_t notificationPort,
                                       uint64_t guid, uint64_t time, VMRegion& controlChanges,
                                       uint32_t& count) {
    auto in = Complex<GetControlsRequest>();
    in.body.msgh_descriptor_count = 1;
    in.notificationPort = PortDescriptor(notificationPort, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    in.ndr = NDR_record;
    in.guid = guid;
    in.time = time;
    return RegionCall(client, kGetControls, in, sizeof(ControlChanges), controlChanges, count);
}

kern_return_t CMIODPASampleSetControl(mach_port_t client, uint64_t guid, uint32_t controlID,
                                      uint32_t value, uint32_t& newValue) {
    newValue = 0;
    SetControlRequest in{};
    in.ndr = NDR_record;
    in.guid = guid;
    in.controlID = controlID;
    in.value = value;
    Buffer buffer;
    Put(buffer, in);
    if (kern_return_t kr = SendAndReceive(buffer, client, kSetControl, sizeof(in))) return kr;
    Reply reply(buffer);
    if (kern_return_t kr = reply.Check(kSetControl, false, sizeof(SetControlReply), 0)) return kr;
    SetControlReply out;
    reply.Message().Read(0, out);
    // A reply of the full SetControlReply shape can still carry a nonzero result; that result is
    // answered and newValue stays 0.
    if (out.result != KERN_SUCCESS) return out.result;
    newValue = out.newValue;
    return KERN_SUCCESS;
}

kern_return_t CMIODPASampleProcessRS422Command(mach_port_t client, uint64_t guid,
                                               CMIODPASampleBytes command,
                                               uint32_t requestedResponseLength, VMRegion& response,
                                               uint32_t& actualResponseLength) {
    response.Reset();
    actualResponseLength = 0;
    // The request's size grows with the command, so the command length is bounded first.
    if (command.size() > kMaxRS422CommandLength) return MIG_ARRAY_TOO_LARGE;
    const uint32_t length = uint32_t(command.size());
    const uint32_t size = RS422RequestSize(length);
    Buffer buffer;
    // Zeroing also clears the header bits, so SendAndReceive sends a simple message, and it leaves
    // any padding zero.
    std::memset(buffer.bytes, 0, size);
    // Fields are written at their struct offsets because the command has a variable length and
    // only the leading fields sit at fixed places.
    bytes::ByteWriter w(buffer.bytes, size);
    w.Write(offsetof(ProcessRS422CommandRequest, ndr), NDR_record);
    w.Write(offsetof(ProcessRS422CommandRequest, guid), guid);
    w.Write(offsetof(ProcessRS422CommandRequest, commandLength), length);
    w.WriteBytes(offsetof(ProcessRS422CommandRequest, command), command.data(), length);
    // requestedResponseLength follows the command, so it sits in the last four bytes of the
    // variable-size request.
    w.Write(size - sizeof(uint32_t), requestedResponseLength);
    if (kern_return_t kr = SendAndReceive(buffer, client, kProcessRS422Command, size)) return kr;
    Reply reply(buffer);
    if (kern_return_t kr =
            reply.Check(kProcessRS422Command, true, sizeof(ProcessRS422CommandReply), 1))
        return kr;
    ProcessRS422CommandReply out;
    reply.Message().Read(0, out);
    constexpr size_t kRegion = offsetof(ProcessRS422CommandReply, response);
    // The region must hold responseSize bytes and the used length may not exceed it, which keeps
    // the rule that response is at least actualResponseLength bytes.
    if (!reply.Message().HasRegion(kRegion, out.responseSize) ||
        out.actualResponseLength > out.responseSize)
        return MIG_TYPE_ERROR;
    response = reply.Message().TakeRegion(kRegion);
    actualResponseLength = out.actualResponseLength;
    return KERN_SUCCESS;
}

kern_return_t CMIODPASampleStartStream(mach_port_t client, uint64_t guid, mach_port_t framePort,
                                       uint32_t scope, uint32_t element) {
    auto in = Complex<StartStreamRequest>();
    in.body.msgh_descriptor_count = 1;
    // A send right rather than a send-once right, so the assistant can send through the frame port
    // repeatedly.
    in.framePort = PortDescriptor(framePort, MACH_MSG_TYPE_MAKE_SEND);
    in.ndr = NDR_record;
    in.guid = guid;
    in.scope = scope;
    in.element = element;
    return ResultCall(client, kStartStream, in);
}

kern_return_t CMIODPASampleStopStream(mach_port_t client, uint64_t guid, uint32_t scope,
                                      uint32_t element) {
    return ResultCall(client, kStopStream, MakeStreamRequest(guid, scope, element));
}

kern_return_t CMIODPASampleGetControlList(mach_port_t client, uint64_t guid, VMRegion& xmlData) {
    GetControlListRequest in{};
    in.ndr = NDR_record;
    in.guid = guid;
    uint32_t size = 0;
    return RegionCall(client, kGetControlList, in, 1, xmlData, size);
}

kern_return_t CMIODPASampleStartDeckThreads(mach_port_t client, uint64_t guid, uint32_t scope,
                                            uint32_t element) {
    return ResultCall(client, kStartDeckThreads, MakeStreamRequest(guid, scope, element));
}

kern_return_t CMIODPASampleStopDeckThreads(mach_port_t client, uint64_t guid, uint32_t scope,
                                           uint32_t element) {
    return ResultCall(client, kStopDeckThreads, MakeStreamRequest(guid, scope, element));
}

kern_return_t CMIODPASampleDeckPlay(mach_port_t client, uint64_t guid, uint32_t scope,
                                    uint32_t element) {
    return ResultCall(client, kDeckPlay, MakeStreamRequest(guid, scope, element));
}

kern_return_t CMIODPASampleDeckStop(mach_port_t client, uint64_t guid, uint32_t scope,
                                    uint32_t element) {
    return ResultCall(client, kDeckStop, MakeStreamRequest(guid, scope, element));
}

kern_return_t CMIODPASampleDeckJog(mach_port_t client, uint64_t guid, uint32_t scope,
                                   uint32_t element, int32_t speed) {
    DeckJogRequest in{};
    in.stream = MakeStreamRequest(guid, scope, element);
    in.speed = speed;
    return ResultCall(client, kDeckJog, in);
}

kern_return_t CMIODPASampleDeckCueTo(mach_port_t client, uint64_t guid, uint32_t scope,
                                     uint32_t element, double requestedTimecode,
                                     uint32_t playOnCue) {
    DeckCueToRequest in{};
    in.stream = MakeStreamRequest(guid, scope, element);
    in.requestedTimecode = requestedTimecode;
    in.playOnCue = playOnCue;
    return ResultCall(client, kDeckCueTo, in);
}
