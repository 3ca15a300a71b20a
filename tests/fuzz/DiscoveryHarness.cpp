// Discovery datagrams from anyone on the network: each record of the input is one datagram
// with the IPv4 or IPv6 address it came from, decoded and handed to the peer manager as the
// listener hands them. Rules: nothing crashes, ids stay unique, names terminated, addresses
// carry the phone's port, and the list never holds more distinct phones than its bound.
#include <netinet/in.h>

#include <cstring>

#include "FuzzInput.h"
#include "FuzzTargets.h"
#include "PeerManagerProbe.h"

namespace tovra_fuzz {

namespace {

constexpr size_t kMaxRecords = 64;

PeerManagerProbe& TheManager() {
    static PeerManagerProbe* manager = new PeerManagerProbe;  // lives as long as the process
    return *manager;
}

sockaddr_storage Sender(FuzzInput& in) {
    sockaddr_storage from{};
    const uint8_t family = in.Byte();
    if (family & 1) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&from);
        a->sin6_family = AF_INET6;
        const auto bytes = in.Bytes(16);
        std::memcpy(&a->sin6_addr, bytes.data(), bytes.size());
        a->sin6_scope_id = in.Take<uint8_t>();
        a->sin6_port = in.Take<uint16_t>();
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&from);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = in.Take<uint32_t>();
        a->sin_port = in.Take<uint16_t>();
    }
    return from;
}

// What the listener does with one datagram.
void Deliver(PeerManagerProbe& manager, std::span<const uint8_t> datagram, sockaddr_storage from) {
    const auto msg = wire::ParseDisco(datagram);
    if (!msg) return;
    if (from.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&from)->sin_port = htons(wire::kPhonePort);
    else
        reinterpret_cast<sockaddr_in6*>(&from)->sin6_port = htons(wire::kPhonePort);
    manager.McastPeer(msg->uid, wire::PeerType(msg->peerType),
                      reinterpret_cast<const uint8_t*>(msg->name),
                      reinterpret_cast<const sockaddr*>(&from));
}

}  // namespace

void RunDiscovery(const uint8_t* data, size_t size) {
    PeerManagerProbe& manager = TheManager();
    constexpr size_t kCap = CClient::kMaxPeers;
    PeerManagerProbe::ClearList();
    FuzzInput in(data, size);
    // A flood: the same datagram from many senders with ever new ids, past any bound.
    const uint16_t flood = in.Take<uint16_t>() % 100;
    for (size_t r = 0; r < kMaxRecords && in.Left() > 0; ++r) {
        const sockaddr_storage from = Sender(in);
        const uint16_t length = in.Take<uint16_t>() % 600;  // the listener reads 560 at most
        const auto bytes = in.Bytes(std::min<size_t>(length, 560));
        std::vector<uint8_t> datagram(bytes.begin(), bytes.end());
        Deliver(manager, datagram, from);
        TOVRA_FUZZ_CHECK(PeerManagerProbe::ListSize() <= kCap);
        if (r == 0 && flood && datagram.size() >= sizeof(wire::DiscoMsg)) {
            for (uint16_t k = 0; k < flood; ++k) {
                std::memcpy(datagram.data() + offsetof(wire::DiscoMsg, uid), &k, sizeof k);
                Deliver(manager, datagram, from);
            }
            PeerManagerProbe::CheckList(kCap);
        }
    }
    PeerManagerProbe::CheckList(kCap);
}

std::vector<Input> DiscoverySeeds() {
    std::vector<Input> seeds;
    auto record = [](Input& in, bool v6, const wire::DiscoMsg& m, size_t length) {
        in.push_back(v6 ? 1 : 0);
        in.insert(in.end(), v6 ? 16 : 4, uint8_t(v6 ? 0xfe : 10));
        if (v6) in.push_back(2);
        in.insert(in.end(), {0x12, 0x5b});
        in.push_back(uint8_t(length));
        in.push_back(uint8_t(length >> 8));
        const auto* p = reinterpret_cast<const uint8_t*>(&m);
        in.insert(in.end(), p, p + std::min(length, sizeof m));
        in.insert(in.end(), length > sizeof m ? length - sizeof m : 0, 0);
    };
    const uint8_t a[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t b[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    const wire::DiscoMsg pixel = wire::MakeDisco(a, wire::kPeerAndroid, "Pixel");
    const wire::DiscoMsg other = wire::MakeDisco(b, wire::kPeerOtherPhone, "Other phone");
    Input plain = {0, 0};
    record(plain, false, pixel, sizeof pixel);
    record(plain, true, pixel, sizeof pixel);
    record(plain, true, other, 560);
    seeds.push_back(plain);
    Input flood = {99, 0};  // 99 distinct ids
    record(flood, false, pixel, sizeof pixel);
    seeds.push_back(flood);
    wire::DiscoMsg unterminated = other;
    std::memset(unterminated.name, 'x', sizeof unterminated.name);
    Input names = {0, 0};
    record(names, false, unterminated, sizeof unterminated);
    record(names, true, unterminated, sizeof unterminated - 1);
    seeds.push_back(names);
    return seeds;
}

}  // namespace tovra_fuzz
