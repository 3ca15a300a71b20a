// The camera plug-in's side of the assistant's messages: the reply to any call, the
// states-changed notifications and the frame messages, each built from the input and sent
// through the real Mach layer (as the assistant, or any process holding the right, could send
// it), then decoded by the plug-in's own code; and the property-data readers of both sides on
// what arrived. Rules: nothing crashes; a failed call leaves its outputs empty; a successful
// one answers exactly the region its count announces; every picture taken is readable.
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include <mach/mach.h>

#include "FuzzInput.h"
#include "FuzzTargets.h"
#include "protocol/dpa/ClientStubs.h"
#include "protocol/dpa/FrameArrived.h"
#include "protocol/dpa/PropertyData.h"
#include "protocol/dpa/StatesChanged.h"

namespace tovra_fuzz {

namespace {

using namespace CMIO::DPA::Sample;

constexpr size_t kMaxMessage = 640;

mach_port_t NewReceiveRight() {
    mach_port_t p = MACH_PORT_NULL;
    if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &p) != KERN_SUCCESS)
        Broken("port allocation");
    return p;
}

// The assistant's service port (requests pile up there and are thrown away) and the plug-in's
// own port for frames and notifications.
struct Ports {
    mach_port_t service = NewReceiveRight();
    mach_port_t events = NewReceiveRight();
    Ports() { mach_port_insert_right(mach_task_self(), service, service, MACH_MSG_TYPE_MAKE_SEND); }
};

Ports& ThePorts() {
    static Ports ports;
    return ports;
}

// Out-of-line regions stay under 64 KiB but for the smallest picture's size, so that accepted
// frames remain reachable without copying megabytes for every input; every picture is accepted
// by the same code whatever its size.
constexpr uint32_t kSmallRegion = 1 << 16;

uint32_t RegionSize(uint32_t asked) {
    return asked == FrameBytesOf(0) ? asked : asked % kSmallRegion;
}

// Memory every out-of-line region of a built message points into.
const std::vector<uint8_t>& RegionSource() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(std::max(kSmallRegion, FrameBytesOf(0)));
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = uint8_t(i * 131);
        return b;
    }();
    return bytes;
}

void Drain(mach_port_t port) {
    alignas(8) uint8_t buffer[kMaxMessage + 4096];
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
    for (int i = 0; i < 8; ++i) {
        if (mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof(buffer), port, 0,
                     MACH_PORT_NULL) != MACH_MSG_SUCCESS)
            return;
        mach_msg_destroy(h);
    }
}

// A message from the input's bytes for the receive right TO: the header's routing is made
// sendable, every descriptor is given real memory or real rights (fresh ports, released after).
class BuiltMessage {
public:
    BuiltMessage(std::span<const uint8_t> raw, mach_port_t to) {
        bytes_.assign(raw.begin(), raw.end());
        bytes_.resize(std::max<size_t>(sizeof(mach_msg_header_t), bytes_.size() & ~size_t(3)));
        mach_msg_header_t h;
        std::memcpy(&h, bytes_.data(), sizeof(h));
        h.msgh_bits =
            MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND, 0u) | (h.msgh_bits & MACH_MSGH_BITS_COMPLEX);
        h.msgh_size = mach_msg_size_t(bytes_.size());
        h.msgh_remote_port = to;
        h.msgh_local_port = MACH_PORT_NULL;
        h.msgh_voucher_port = MACH_PORT_NULL;
        std::memcpy(bytes_.data(), &h, sizeof(h));
        if (h.msgh_bits & MACH_MSGH_BITS_COMPLEX) FixDescriptors();
    }
    ~BuiltMessage() {
        for (mach_port_t p : fresh_)
            mach_port_destroy(mach_task_self(), p);
    }
    BuiltMessage(const BuiltMessage&) = delete;
    BuiltMessage& operator=(const BuiltMessage&) = delete;

    mach_msg_return_t Send() {
        return mach_msg(reinterpret_cast<mach_msg_header_t*>(bytes_.data()), MACH_SEND_MSG,
                        mach_msg_size_t(bytes_.size()), 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
    }

private:
    // Every descriptor the send will read, up to its limit: an address left as the input wrote
    // it would point anywhere in this process.
    void FixDescriptors() {
        if (bytes_.size() < sizeof(mach_msg_base_t)) return;
        mach_msg_body_t body;
        std::memcpy(&body, bytes_.data() + sizeof(mach_msg_header_t), sizeof(body));
        size_t off = sizeof(mach_msg_base_t);
        for (uint32_t i = 0; i < std::min(body.msgh_descriptor_count, kTovraMaxDescriptors); ++i) {
            if (off + sizeof(mach_msg_ool_descriptor_t) > bytes_.size()) return;
            uint8_t* at = bytes_.data() + off;
            if (at[11] == MACH_MSG_OOL_DESCRIPTOR) {
                mach_msg_ool_descriptor_t d;
                std::memcpy(&d, at, sizeof(d));
                d.address = const_cast<uint8_t*>(RegionSource().data());
                d.size = RegionSize(d.size);
                d.deallocate = 0;
                std::memcpy(at, &d, sizeof(d));
                off += sizeof(d);
            } else if (at[11] == MACH_MSG_PORT_DESCRIPTOR) {
                mach_msg_port_descriptor_t d;
                std::memcpy(&d, at, sizeof(d));
                if (d.name != MACH_PORT_NULL) {
                    fresh_.push_back(NewReceiveRight());
                    d.name = fresh_.back();
                    d.disposition = uint8_t(d.disposition & 1 ? MACH_MSG_TYPE_MAKE_SEND_ONCE
                                                              : MACH_MSG_TYPE_MAKE_SEND);
                }
                std::memcpy(at, &d, sizeof(d));
                off += sizeof(d);
            } else {
                return;  // left as it is: the send refuses it
            }
        }
    }

    std::vector<uint8_t> bytes_;
    std::vector<mach_port_t> fresh_;
};

void Touch(std::span<const uint8_t> bytes) {
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 4096)
        sum = uint8_t(sum + bytes[i]);
    if (!bytes.empty()) sum = uint8_t(sum + bytes.back());
}

// Both sides' readers of property data, on bytes from the other side.
void ReadProperty(std::span<const uint8_t> data, uint32_t selector) {
    std::vector<uint32_t> channels;
    if (ReadStreamConfiguration(data, channels))
        TOVRA_FUZZ_CHECK(data.size() == 4 + 4 * channels.size());
    std::vector<double> rates;
    if (ReadArray(data, rates)) TOVRA_FUZZ_CHECK(rates.size() * sizeof(double) == data.size());
    double rate = 0;
    ReadLeading(data, rate);
    uint32_t value = 0;
    if (ReadExact(data, value)) TOVRA_FUZZ_CHECK(data.size() == 4);
    FrameTypeQualifier(data, 1);
    const int32_t status = CheckSetSize(selector, data.size());
    const PropertyLayout* layout = FindPropertyLayout(selector);
    if (status == 0) TOVRA_FUZZ_CHECK(layout && layout->setSize == data.size());
}

void CheckRegionResult(kern_return_t kr, const VMRegion& region, uint32_t count, size_t element) {
    if (kr != KERN_SUCCESS) {
        TOVRA_FUZZ_CHECK(region.Size() == 0 && region.Data() == nullptr && count == 0);
        return;
    }
    TOVRA_FUZZ_CHECK(region.Size() == uint64_t(count) * element);
    Touch(region.Bytes());
}

// One call of the plug-in's client, answered by whatever reply is already queued.
void Call(uint8_t which, mach_port_t service, mach_port_t events, uint32_t selector) {
    VMRegion region;
    uint32_t count = 0;
    const PropertyAddress address{selector, 0, 0};
    const uint8_t qualifier[4] = {1, 0, 0, 0};
    switch (which % 12) {
        case 0: {
            mach_port_t client = MACH_PORT_NULL;
            if (CMIODPASampleConnect(service, 1, client) == KERN_SUCCESS && MACH_PORT_VALID(client))
                mach_port_deallocate(mach_task_self(), client);
            break;
        }
        case 1: {
            const kern_return_t kr = CMIODPASampleGetDeviceStates(service, events, region, count);
            CheckRegionResult(kr, region, count, sizeof(DeviceState));
            for (uint32_t i = 0; i < count; ++i) {
                DeviceState s;
                std::memcpy(&s, region.Bytes().data() + i * sizeof(s), sizeof(s));
                TOVRA_FUZZ_CHECK(RegistryPathOf(s).size() < sizeof(s.registryPath));
            }
            break;
        }
        case 2: {
            const kern_return_t kr =
                CMIODPASampleGetProperties(service, events, 1, 0, address, region, count);
            CheckRegionResult(kr, region, count, sizeof(PropertyAddress));
            break;
        }
        case 3: {
            const kern_return_t kr =
                CMIODPASampleGetPropertyState(service, 1, address, qualifier, region);
            if (kr != KERN_SUCCESS) TOVRA_FUZZ_CHECK(region.Size() == 0);
            ReadProperty(region.Bytes(), selector);
            break;
        }
        case 4: {
            const kern_return_t kr = CMIODPASampleGetControls(service, events, 1, 0, region, count);
            CheckRegionResult(kr, region, count, sizeof(ControlChanges));
            break;
        }
        case 5: {
            uint32_t newValue = 0;
            CMIODPASampleSetControl(service, 1, 2, 3, newValue);
            break;
        }
        case 6: {
            const uint8_t command[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            uint32_t actual = 0;
            const kern_return_t kr =
                CMIODPASampleProcessRS422Command(service, 1, command, 64, region, actual);
            if (kr != KERN_SUCCESS) TOVRA_FUZZ_CHECK(region.Size() == 0 && actual == 0);
            if (kr == KERN_SUCCESS) TOVRA_FUZZ_CHECK(actual <= region.Size());
            Touch(region.Bytes());
            break;
        }
        case 7:
            CMIODPASampleStartStream(service, 1, events, 0, 0);
            break;
        case 8: {
            const kern_return_t kr = CMIODPASampleGetControlList(service, 1, region);
            if (kr != KERN_SUCCESS) TOVRA_FUZZ_CHECK(region.Size() == 0);
            Touch(region.Bytes());
            break;
        }
        case 9:
            CMIODPASampleSetPropertyState(service, 1, 1, address, qualifier, qualifier);
            break;
        case 10:
            CMIODPASampleDeckCueTo(service, 1, 0, 0, 1.5, 1);
            break;
        default:
            CMIODPASampleDisconnect(service);
            break;
    }
}

// A frame message or notification as it arrives on the plug-in's own port.
void ReceiveEvent(mach_port_t events, uint8_t how) {
    alignas(8) uint8_t buffer[kMaxMessage + 64];
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
    // The plug-in's event receive takes at most 32 bytes; its frame receive a frame message.
    const mach_msg_size_t size = how & 1 ? 32 : sizeof(buffer);
    if (mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, size, events, 0, MACH_PORT_NULL) !=
        MACH_MSG_SUCCESS)
        return;
    if (how & 2) {
        ReadStatesChanged(h, size);
        mach_msg_destroy(h);
        return;
    }
    ArrivedFrame frame;
    if (TakeFrameArrived(h, size, frame)) {
        TOVRA_FUZZ_CHECK(frame.picture.Size() == FrameBytesOf(frame.info.frameType));
        Touch(frame.picture.Bytes());
    }
}

}  // namespace

void RunPluginSide(const uint8_t* data, size_t size) {
    Ports& ports = ThePorts();
    FuzzInput in(data, size);
    const uint8_t what = in.Byte();
    const uint32_t selector = in.Take<uint32_t>();
    const std::span<const uint8_t> raw = in.Bytes(kMaxMessage);
    ReadProperty(in.Rest(), selector);
    if (what & 0x80) {
        BuiltMessage event(raw, ports.events);
        if (event.Send() == MACH_MSG_SUCCESS) ReceiveEvent(ports.events, what);
    } else {
        // The reply waits on the thread's reply port before the call sends its request.
        BuiltMessage reply(raw, mig_get_reply_port());
        if (reply.Send() == MACH_MSG_SUCCESS) Call(what, ports.service, ports.events, selector);
    }
    // Requests first: destroying one wakes its reply and notification ports.
    Drain(ports.service);
    Drain(mig_get_reply_port());
    Drain(ports.events);
}

namespace {

template <typename T>
Input SeedOf(uint8_t what, uint32_t selector, const T& message) {
    Input in = {what};
    const auto* s = reinterpret_cast<const uint8_t*>(&selector);
    in.insert(in.end(), s, s + sizeof(selector));
    const auto* m = reinterpret_cast<const uint8_t*>(&message);
    in.insert(in.end(), m, m + sizeof(T));
    return in;
}

mach_msg_header_t Head(mach_msg_id_t request, bool complex, size_t size) {
    mach_msg_header_t h{};
    h.msgh_bits = complex ? MACH_MSGH_BITS_COMPLEX : 0;
    h.msgh_size = mach_msg_size_t(size);
    h.msgh_id = request + kReplyIdOffset;
    return h;
}

Messages::RegionReply Region(mach_msg_id_t request, uint32_t bytes, uint32_t count) {
    Messages::RegionReply r{};
    r.head = Head(request, true, sizeof(r));
    r.body.msgh_descriptor_count = 1;
    r.region.type = MACH_MSG_OOL_DESCRIPTOR;
    r.region.copy = MACH_MSG_VIRTUAL_COPY;
    r.region.size = bytes;
    r.ndr = NDR_record;
    r.count = count;
    return r;
}

Messages::ResultReply Result(mach_msg_id_t request, int32_t result) {
    Messages::ResultReply r{};
    r.head = Head(request, false, sizeof(r));
    r.ndr = NDR_record;
    r.result = result;
    return r;
}

}  // namespace

std::vector<Input> PluginSideSeeds() {
    using namespace CMIO::DPA::Sample::Messages;
    constexpr uint32_t kSlay = FourCC("slay");
    std::vector<Input> seeds;
    ConnectReply connect{};
    connect.head = Head(kConnect, true, sizeof(connect));
    connect.body.msgh_descriptor_count = 1;
    connect.client.name = 1;  // any name: the builder gives it a fresh port
    connect.client.disposition = MACH_MSG_TYPE_MAKE_SEND;
    connect.client.type = MACH_MSG_PORT_DESCRIPTOR;
    seeds.push_back(SeedOf(0, kSlay, connect));
    seeds.push_back(SeedOf(1, kSlay, Region(kGetDeviceStates, 2 * sizeof(DeviceState), 2)));
    seeds.push_back(SeedOf(2, kSlay, Region(kGetProperties, 3 * sizeof(PropertyAddress), 3)));
    seeds.push_back(SeedOf(3, kSlay, Region(kGetPropertyState, 12, 12)));
    seeds.push_back(SeedOf(4, kSlay, Region(kGetControls, 2 * sizeof(ControlChanges), 2)));
    SetControlReply control{};
    control.head = Head(kSetControl, false, sizeof(control));
    control.ndr = NDR_record;
    control.newValue = 5;
    seeds.push_back(SeedOf(5, kSlay, control));
    ProcessRS422CommandReply rs422{};
    rs422.head = Head(kProcessRS422Command, true, sizeof(rs422));
    rs422.body.msgh_descriptor_count = 1;
    rs422.response = Region(kProcessRS422Command, 64, 64).region;
    rs422.ndr = NDR_record;
    rs422.actualResponseLength = 10;
    rs422.responseSize = 64;
    seeds.push_back(SeedOf(6, kSlay, rs422));
    seeds.push_back(SeedOf(7, kSlay, Result(kStartStream, 0)));
    seeds.push_back(SeedOf(8, kSlay, Region(kGetControlList, 100, 100)));
    seeds.push_back(SeedOf(9, kSlay, Result(kSetPropertyState, 0)));
    seeds.push_back(SeedOf(10, kSlay, Result(kDeckCueTo, 0)));
    seeds.push_back(SeedOf(11, kSlay, Result(kDisconnect, -5)));
    for (FrameType t : {0, 1, 6, 11}) {
        FrameInfo info;
        info.frameType = t;
        seeds.push_back(SeedOf(0x80, kSlay,
                               EncodeFrameArrived(MACH_PORT_NULL, info, nullptr, FrameBytesOf(t))));
    }
    seeds.push_back(
        SeedOf(0x82, kSlay, EncodeStatesChanged(MACH_PORT_NULL, kPropertyStatesChanged)));
    seeds.push_back(SeedOf(0x83, kSlay, EncodeStatesChanged(MACH_PORT_NULL, kDeviceStatesChanged)));
    return seeds;
}

}  // namespace tovra_fuzz
