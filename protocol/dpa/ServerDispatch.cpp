/*
 * Turns each request of the message set into a call on AssistantInterface and writes the matching
 * reply into the caller's reply buffer. DispatchRequest checks the id and picks a routine from a
 * table indexed by id. Each routine checks the request's exact shape, copies its fixed fields,
 * takes out any port or region, calls the assistant and writes a typed reply. A routine that
 * answers nonzero or throws leaves the reply to DispatchRequest, which writes a result-only reply
 * carrying that status. The demultiplexer at the end reads the assistant from a shared atomic that
 * SetAssistant stores.
 */
#include "ServerDispatch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <mach/mig_errors.h>

#include "ReceivedMessage.h"

namespace CMIO::DPA::Sample::Server {

namespace {

using namespace Messages;

// client() is the local port the request arrived on, which every routine passes to the assistant
// as the client.
struct Request {
    AssistantInterface* assistant;
    ReceivedMessage message;
    mach_msg_header_t* reply;
    mach_port_t client() const { return message.LocalPort(); }
};

template <typename T>
void WriteReply(Request& r, T& body, bool complex) {
    mach_msg_header_t& h = body.head;
    // The reply goes back to the request's remote port with the remote disposition the request
    // carried. No local port is named, so no answer to the reply is expected.
    h.msgh_bits = MACH_MSGH_BITS(MACH_MSGH_BITS_REMOTE(r.message.Bits()), 0) |
                  (complex ? MACH_MSGH_BITS_COMPLEX : 0);
    // The size is the fixed size of T, and the static_assert keeps it within kMaxReplySize, so the
    // copy never writes past a reply buffer of that size.
    h.msgh_size = sizeof(T);
    h.msgh_remote_port = r.message.RemotePort();
    h.msgh_local_port = MACH_PORT_NULL;
    h.msgh_voucher_port = MACH_PORT_NULL;
    h.msgh_id = mach_msg_id_t(uint32_t(r.message.Id()) + kReplyIdOffset);  // any id, no overflow
    static_assert(sizeof(T) <= kMaxReplySize);
    std::memcpy(r.reply, &body, sizeof(T));
}

void WriteResult(Request& r, int32_t result) {
    ResultReply body{};
    body.ndr = NDR_record;
    body.result = result;
    WriteReply(r, body, false);
}

mach_msg_ool_descriptor_t RegionDescriptor(VMRegion& region) {
    mach_msg_ool_descriptor_t d{};
    // The size is read before Release, which zeroes it. With deallocate set, sending the reply
    // removes the memory from this task, so the VMRegion must no longer own it.
    d.size = mach_msg_size_t(region.Size());
    d.address = region.Release();
    d.deallocate = true;
    d.copy = MACH_MSG_VIRTUAL_COPY;
    d.type = MACH_MSG_OOL_DESCRIPTOR;
    return d;
}

int32_t WriteRegion(Request& r, VMRegion& region, size_t elementSize) {
    // On either failure the region stays owned and is freed with the caller's VMRegion. count is
    // in elements: 48 bytes with an element size of 12 give 4. It is taken before RegionDescriptor
    // zeroes the size.
    if (region.Size() > UINT32_MAX || region.Size() % elementSize != 0) return Status::kFailed;
    RegionReply body{};
    body.body.msgh_descriptor_count = 1;
    body.count = uint32_t(region.Size() / elementSize);
    body.region = RegionDescriptor(region);
    body.ndr = NDR_record;
    WriteReply(r, body, true);
    return KERN_SUCCESS;
}

// Reads a fixed-size simple or complex request of type T, or answers why it cannot.
template <typename T>
int32_t ReadFixed(const Request& r, bool complex, uint32_t descriptors, T& out) {
    // A request of any other size, complex bit or descriptor count is refused before any field is
    // used.
    if (!r.message.HasShape(complex, sizeof(T), descriptors)) return MIG_BAD_ARGUMENTS;
    return r.message.Read(0, out) ? KERN_SUCCESS : MIG_BAD_ARGUMENTS;
}

// Returns any nonzero status from the enclosing routine with the reply unwritten, so
// DispatchRequest writes the result-only reply.
#define TRY(expr)                                     \
    do {                                              \
        if (int32_t status_ = (expr)) return status_; \
    } while (0)

int32_t Connect(Request& r) {
    ConnectRequest in;
    TRY(ReadFixed(r, false, 0, in));
    mach_port_t clientPort = MACH_PORT_NULL;
    TRY(r.assistant->Connect(r.message.LocalPort(), in.pid, clientPort));
    ConnectReply out{};
    out.body.msgh_descriptor_count = 1;
    out.client.name = clientPort;
    // MAKE_SEND has the kernel make a send right from the receive right named clientPort, so the
    // assistant keeps its receive right.
    out.client.disposition = MACH_MSG_TYPE_MAKE_SEND;
    out.client.type = MACH_MSG_PORT_DESCRIPTOR;
    WriteReply(r, out, true);
    return KERN_SUCCESS;
}

int32_t Disconnect(Request& r) {
    DisconnectRequest in;
    TRY(ReadFixed(r, false, 0, in));
    TRY(r.assistant->Disconnect(r.client()));
    WriteResult(r, KERN_SUCCESS);
    return KERN_SUCCESS;
}

int32_t GetDeviceStates(Request& r) {
    constexpr size_t kPort = offsetof(GetDeviceStatesRequest, notificationPort);
    GetDeviceStatesRequest in;
    TRY(ReadFixed(r, true, 1, in));
    // Here the notification port must be present; GetProperties and GetControls also accept a null
    // name.
    if (!r.message.HasPort(kPort, MACH_MSG_TYPE_PORT_SEND_ONCE, false)) return MIG_TYPE_ERROR;
    // The right is taken before the assistant call, so if the call fails the PortRight releases it
    // and destroying the request does not release it again.
    PortRight port = r.message.TakePort(kPort);
    VMRegion states;
    TRY(r.assistant->GetDeviceStates(r.client(), port, states));
    return WriteRegion(r, states, sizeof(DeviceState));
}

int32_t GetProperties(Request& r) {
    constexpr size_t kPort = offsetof(GetPropertiesRequest, notificationPort);
    GetPropertiesRequest in;
    TRY(ReadFixed(r, true, 1, in));
    if (!r.message.HasPort(kPort, MACH_MSG_TYPE_PORT_SEND_ONCE, true)) return MIG_TYPE_ERROR;
    PortRight port = r.message.TakePort(kPort);
    VMRegion addresses;
    TRY(r.assistant->GetProperties(r.client(), port, in.guid, in.time, in.address, addresses));
    return WriteRegion(r, addresses, sizeof(PropertyAddress));
}

int32_t SetPropertyState(Request& r) {
    constexpr size_t kQualifier = offsetof(SetPropertyStateRequest, qualifier);
    constexpr size_t kData = offsetof(SetPropertyStateRequest, data);
    SetPropertyStateRequest in;
    TRY(ReadFixed(r, true, 2, in));
    // Each size given in the fixed fields must equal the size of its out-of-line descriptor, so
    // Bytes() below covers exactly what the client declared.
    if (!r.message.HasRegion(kQualifier, in.qualifierSize) ||
        !r.message.HasRegion(kData, in.dataSize))
        return MIG_TYPE_ERROR;
    VMRegion qualifier = r.message.TakeRegion(kQualifier);
    VMRegion data = r.message.TakeRegion(kData);
    // The qualifier and data stay mapped only until these VMRegions go out of scope, so the
    // assistant must copy anything it keeps.
    TRY(r.assistant->SetPropertyState(r.client(), in.guid, in.sendChangedNotifications, in.address,
                                      qualifier.Bytes(), data.Bytes()));
    WriteResult(r, KERN_SUCCESS);
    return KERN_SUCCESS;
}

int32_t GetPropertyState(Request& r) {
    constexpr size_t kQualifier = offsetof(GetPropertyStateRequest, qualifier);
    GetPropertyStateRequest in;
    TRY(ReadFixed(r, true, 1, in));
    if (!r.message.HasRegion(kQualifier, in.qualifierSize)) return MIG_TYPE_ERROR;
    VMRegion qualifier = r.message.TakeRegion(kQualifier);
    VMRegion data;
    TRY(r.assistant->GetPropertyState(r.client(), in.guid, in.address, qualifier.Bytes(), data));
    // An element size of 1 makes the reply's count the byte length of the value.
    return WriteRegion(r, data, 1);
}

int32_t GetControls(Request& r) {
    constexpr size_t kPort = offsetof(GetControlsRequest, notificationPort);
    GetControlsRequest in;
    TRY(ReadFixed(r, true, 1, in));
    if (!r.message.HasPort(kPort, MACH_MSG_TYPE_PORT_SEND_ONCE, true)) return MIG_TYPE_ERROR;
    PortRight port = r.message.TakePort(kPort);
    VMRegion changes;
    TRY(r.assistant->GetControls(r.client(), port, in.guid, in.time, changes));
    return WriteRegion(r, changes, sizeof(ControlChanges));
}

int32_t SetControl(Request& r) {
    SetControlRequest in;
    TRY(ReadFixed(r, false, 0, in));
    uint32_t newValue = 0;
    TRY(r.assistant->SetControl(r.client(), in.guid, in.controlID, in.value, newValue));
    SetControlReply out{};
    out.ndr = NDR_record;
    out.newValue = newValue;
    WriteReply(r, out, false);
    return KERN_SUCCESS;
}

int32_t ProcessRS422Command(Request& r) {
    const ReceivedMessage& m = r.message;
    constexpr size_t kCommand = offsetof(ProcessRS422CommandRequest, command);
    uint64_t guid = 0;
    uint32_t length = 0, requested = 0;
    // This request's size depends on the command length, so guid and length are read at their
    // fixed offsets before any shape check. The reads stay within the bytes held.
    if (m.IsComplex() || !m.Read(offsetof(ProcessRS422CommandRequest, guid), guid) ||
        !m.Read(offsetof(ProcessRS422CommandRequest, commandLength), length))
        return MIG_BAD_ARGUMENTS;
    // The command occupies its length rounded up to 4; the requested length follows it.
    if (length > kMaxRS422CommandLength || !m.HasShape(false, RS422RequestSize(length), 0) ||
        !m.Read(m.Size() - sizeof(uint32_t), requested))
        return MIG_BAD_ARGUMENTS;
    // Tail skips to the command and first keeps exactly length bytes, dropping the padding.
    Bytes command = m.Reader().Tail(kCommand).first(length);
    VMRegion response;
    uint32_t actual = 0;
    TRY(r.assistant->ProcessRS422Command(r.client(), guid, command, requested, response, actual));
    // The actual length must fit in the returned region, and the size must fit the reply's 32-bit
    // field. responseSize is read before RegionDescriptor releases the memory and zeroes the size.
    if (actual > response.Size() || response.Size() > UINT32_MAX) return Status::kFailed;
    ProcessRS422CommandReply out{};
    out.body.msgh_descriptor_count = 1;
    out.responseSize = uint32_t(response.Size());
    out.response = RegionDescriptor(response);
    out.ndr = NDR_record;
    out.actualResponseLength = actual;
    WriteReply(r, out, true);
    return KERN_SUCCESS;
}

int32_t StartStream(Request& r) {
    constexpr size_t kPort = offsetof(StartStreamRequest, framePort);
    StartStreamRequest in;
    TRY(ReadFixed(r, true, 1, in));
    // A frame port arrives as a send right, not send-once, and may be null.
    if (!r.message.HasPort(kPort, MACH_MSG_TYPE_PORT_SEND, true)) return MIG_TYPE_ERROR;
    PortRight port = r.message.TakePort(kPort);
    TRY(r.assistant->StartStream(r.client(), in.guid, port, in.scope, in.element));
    WriteResult(r, KERN_SUCCESS);
    return KERN_SUCCESS;
}

int32_t GetControlList(Request& r) {
    GetControlListRequest in;
    TRY(ReadFixed(r, false, 0, in));
    VMRegion xml;
    TRY(r.assistant->GetControlList(r.client(), in.guid, xml));
    return WriteRegion(r, xml, 1);
}

using StreamCall = int32_t (AssistantInterface::*)(mach_port_t, uint64_t, uint32_t, uint32_t);

// One routine serves every request that carries only guid, scope and element. The template
// argument picks the assistant method, so each table entry is its own function.
template <StreamCall call>
int32_t OnStream(Request& r) {
    StreamRequest in;
    TRY(ReadFixed(r, false, 0, in));
    TRY((r.assistant->*call)(r.client(), in.guid, in.scope, in.element));
    WriteResult(r, KERN_SUCCESS);
    return KERN_SUCCESS;
}

int32_t DeckJog(Request& r) {
    DeckJogRequest in;
    TRY(ReadFixed(r, false, 0, in));
    const StreamRequest& s = in.stream;
    TRY(r.assistant->DeckJog(r.client(), s.guid, s.scope, s.element, in.speed));
    WriteResult(r, KERN_SUCCESS);
    return KERN_SUCCESS;
}

int32_t DeckCueTo(Request& r) {
    DeckCueToRequest in;
    TRY(ReadFixed(r, false, 0, in));
    const StreamRequest& s = in.stream;
    TRY(r.assistant->DeckCueTo(r.client(), s.guid, s.scope, s.element, in.requestedTimecode,
                               in.playOnCue));
    WriteResult(r, KERN_SUCCESS);
    return KERN_SUCCESS;
}

#undef TRY

using Routine = int32_t (*)(Request&);

// Indexed by message id - 1984.
constexpr std::array<Routine, kLastRequestId - kFirstRequestId + 1> kRoutines = {
    Connect,
    Disconnect,
    GetDeviceStates,
    GetProperties,
    SetPropertyState,
    GetPropertyState,
    GetControls,
    SetControl,
    ProcessRS422Command,
    StartStream,
    OnStream<&AssistantInterface::StopStream>,
    GetControlList,
    OnStream<&AssistantInterface::StartDeckThreads>,
    OnStream<&AssistantInterface::StopDeckThreads>,
    OnStream<&AssistantInterface::DeckPlay>,
    OnStream<&AssistantInterface::DeckStop>,
    DeckJog,
    DeckCueTo,
};

// Atomic so that SetAssistant may store while the serving thread loads.
std::atomic<AssistantInterface*> gAssistant{nullptr};

}  // namespace

bool DispatchRequest(AssistantInterface* assistant, mach_msg_header_t* request,
                     mach_msg_header_t* reply) {
    // mach_msg_server's buffer always holds at least a header, whatever the size field says.
    const size_t held = std::max<size_t>(request->msgh_size, sizeof(mach_msg_header_t));
    // Because held comes from the size field itself, the reader covers exactly that many bytes,
    // but never less than a header.
    Request r{assistant, ReceivedMessage(request, held), reply};
    const mach_msg_id_t id = r.message.Id();
    // An unknown id still gets a MIG_BAD_ID reply, but false lets the caller treat the message as
    // not handled.
    if (id < kFirstRequestId || id > kLastRequestId) {
        WriteResult(r, MIG_BAD_ID);
        return false;
    }
    // Ids in the set are answered Status::kFailed without an assistant, and true is returned
    // because the id was recognised.
    if (!assistant) {
        WriteResult(r, Status::kFailed);
        return true;
    }
    int32_t status;
    try {
        // The range check above keeps this index within the table: the first id maps to 0 and
        // kLastRequestId to the last entry.
        status = kRoutines[size_t(id - kFirstRequestId)](r);
    } catch (...) {
        status = assistant->StatusOf(std::current_exception());
        // A thrown call must never read as success, because the routine did not finish its reply,
        // so a StatusOf of KERN_SUCCESS becomes kFailed.
        if (status == KERN_SUCCESS) status = Status::kFailed;
    }
    // On success the routine has already written its own reply. Otherwise the result-only form
    // replaces anything written.
    if (status != KERN_SUCCESS) WriteResult(r, status);
    return true;
}

void SetAssistant(AssistantInterface* assistant) {
    gAssistant.store(assistant);
}

}  // namespace CMIO::DPA::Sample::Server

// The assistant is loaded for each message, so after a null store every later request of the set
// is answered Status::kFailed.
boolean_t CMIODPASampleServer(mach_msg_header_t* request, mach_msg_header_t* reply) {
    using namespace CMIO::DPA::Sample::Server;
    return DispatchRequest(gAssistant.load(), request, reply) ? TRUE : FALSE;
}
