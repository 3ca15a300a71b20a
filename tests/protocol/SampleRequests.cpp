/*
 * Builds the byte image of a well-formed request for a given message id, laid out as a client stub
 * would send it, with fixed argument values and the fake reply and client port names in the
 * header. Each case fills its request struct. Bytes then stamps the header and, for complex
 * messages, the descriptor count, and copies out exactly msgh_size bytes. Stream and deck
 * operations share StreamLike, and any id outside the set yields a bare 24-byte header.
 */
#include "SampleRequests.h"

#include <cstring>

#include "protocol/dpa/MessageSet.h"

namespace tovra_test {

namespace {

using namespace CMIO::DPA::Sample;
using namespace CMIO::DPA::Sample::Messages;

// Builds a port descriptor with the given name and disposition, the disposition stored in 8 bits.
mach_msg_port_descriptor_t Port(mach_port_t name, mach_msg_type_name_t disposition) {
    mach_msg_port_descriptor_t d{};
    d.name = name;
    d.disposition = uint8_t(disposition);
    d.type = MACH_MSG_PORT_DESCRIPTOR;
    return d;
}

// A zero-size out-of-line descriptor with no address, used for an empty qualifier or data.
mach_msg_ool_descriptor_t EmptyRegion() {
    mach_msg_ool_descriptor_t d{};
    d.copy = MACH_MSG_VIRTUAL_COPY;
    d.type = MACH_MSG_OOL_DESCRIPTOR;
    return d;
}

template <typename T>
std::vector<uint8_t> Bytes(T& m, bool complex, uint32_t descriptors = 0, size_t size = sizeof(T)) {
    mach_msg_header_t& h = *reinterpret_cast<mach_msg_header_t*>(&m);
    h.msgh_bits =
        MACH_MSGH_BITS(MACH_MSG_TYPE_PORT_SEND_ONCE, 0) | (complex ? MACH_MSGH_BITS_COMPLEX : 0);
    h.msgh_size = uint32_t(size);
    h.msgh_remote_port = kFakeReplyPort;
    h.msgh_local_port = kFakeClientPort;
    if (complex) {
        mach_msg_body_t body{descriptors};
        std::memcpy(reinterpret_cast<uint8_t*>(&m) + sizeof(mach_msg_header_t), &body, 4);
    }
    const auto* p = reinterpret_cast<const uint8_t*>(&m);
    // Copies size bytes, which for variable-length requests is fewer than sizeof(T).
    return {p, p + size};
}

template <typename T>
std::vector<uint8_t> StreamLike(T m, mach_msg_id_t id) {
    // T must begin with the layout of StreamRequest, since the shared fields are set through that
    // view; m is a copy, so the caller's struct is untouched.
    StreamRequest& s = reinterpret_cast<StreamRequest&>(m);
    s.head.msgh_id = id;
    s.ndr = NDR_record;
    s.guid = 5120;
    s.scope = kScopeInput;
    s.element = 1;
    return Bytes(m, false);
}

}  // namespace

std::vector<uint8_t> SampleRequest(mach_msg_id_t id) {
    switch (id) {
        case kConnect: {
            ConnectRequest m{};
            m.head.msgh_id = id;
            m.ndr = NDR_record;
            m.pid = 4242;
            return Bytes(m, false);
        }
        case kDisconnect: {
            DisconnectRequest m{};
            m.head.msgh_id = id;
            return Bytes(m, false);
        }
        case kGetDeviceStates: {
            GetDeviceStatesRequest m{};
            m.head.msgh_id = id;
            m.notificationPort = Port(kFakeNotifyPort, MACH_MSG_TYPE_PORT_SEND_ONCE);
            return Bytes(m, true, 1);
        }
        case kGetProperties: {
            GetPropertiesRequest m{};
            m.head.msgh_id = id;
            m.notificationPort = Port(kFakeNotifyPort, MACH_MSG_TYPE_PORT_SEND_ONCE);
            m.ndr = NDR_record;
            m.guid = 5120;
            m.time = 77;
            m.address = {kWildcardSelector, kWildcardScope, kWildcardElement};
            return Bytes(m, true, 1);
        }
        case kSetPropertyState: {
            SetPropertyStateRequest m{};
            m.head.msgh_id = id;
            m.qualifier = EmptyRegion();
            m.data = EmptyRegion();
            m.ndr = NDR_record;
            m.guid = 5120;
            m.sendChangedNotifications = 1;
            m.address = {Selector::kDeviceMaster, kScopeGlobal, 0};
            return Bytes(m, true, 2);
        }
        case kGetPropertyState: {
            GetPropertyStateRequest m{};
            m.head.msgh_id = id;
            m.qualifier = EmptyRegion();
            m.ndr = NDR_record;
            m.guid = 5120;
            m.address = {Selector::kFormatDescription, kScopeInput, 1};
            return Bytes(m, true, 1);
        }
        case kGetControls: {
            GetControlsRequest m{};
            m.head.msgh_id = id;
            // GetControls carries a null notification port.
            m.notificationPort = Port(MACH_PORT_NULL, MACH_MSG_TYPE_PORT_SEND_ONCE);
            m.ndr = NDR_record;
            m.guid = 5120;
            return Bytes(m, true, 1);
        }
        case kSetControl: {
            SetControlRequest m{};
            m.head.msgh_id = id;
            m.ndr = NDR_record;
            m.guid = 5120;
            m.controlID = 2;
            m.value = 9;
            return Bytes(m, false);
        }
        case kProcessRS422Command: {
            ProcessRS422CommandRequest m{};
            m.head.msgh_id = id;
            m.ndr = NDR_record;
            m.guid = 5120;
            m.commandLength = 3;
            m.command[0] = 0x20, m.command[1] = 0x01, m.command[2] = 0x21;
            const uint32_t size = RS422RequestSize(3);
            const uint32_t requested = 4;
            // The requested response length follows the 3 command bytes, in the last 4 bytes of
            // the trimmed size; Bytes then copies only that many bytes.
            std::memcpy(reinterpret_cast<uint8_t*>(&m) + size - 4, &requested, 4);
            return Bytes(m, false, 0, size);
        }
        case kStartStream: {
            StartStreamRequest m{};
            m.head.msgh_id = id;
            m.framePort = Port(kFakeNotifyPort, MACH_MSG_TYPE_PORT_SEND);
            m.ndr = NDR_record;
            m.guid = 5120;
            m.scope = kScopeInput;
            m.element = 1;
            return Bytes(m, true, 1);
        }
        case kGetControlList: {
            GetControlListRequest m{};
            m.head.msgh_id = id;
            m.ndr = NDR_record;
            m.guid = 5120;
            return Bytes(m, false);
        }
        case kDeckJog: {
            DeckJogRequest m{};
            m.speed = -2;
            return StreamLike(m, id);
        }
        case kDeckCueTo: {
            DeckCueToRequest m{};
            m.requestedTimecode = 1234.5;
            m.playOnCue = 1;
            return StreamLike(m, id);
        }
        case kStopStream:
        case kStartDeckThreads:
        case kStopDeckThreads:
        case kDeckPlay:
        case kDeckStop:
            return StreamLike(StreamRequest{}, id);
        // Ids outside the message set get a bare header.
        default: {
            mach_msg_header_t m{};
            m.msgh_id = id;
            return Bytes(m, false);
        }
    }
}

}  // namespace tovra_test
