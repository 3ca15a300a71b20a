/*
 * Subclasses the real peer manager so that each message, frame and sample buffer it hands to a
 * hook is read and its length checked, stopping the process through TOVRA_FUZZ_CHECK on a broken
 * rule. Static helpers check, count and clear the shared peer list under CClient::lock.
 */
#include "PeerManagerProbe.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <netinet/in.h>

#include "FuzzTargets.h"

namespace tovra_fuzz {

namespace {

// Reads one byte per 512 plus the last through volatile, so the reads are kept and a sanitizer
// faults on any unreadable part: 1000 bytes reads offsets 0, 512 and 999; zero reads nothing.
void Touch(const void* data, size_t length) {
    const auto* p = static_cast<const volatile uint8_t*>(data);
    uint8_t sum = 0;
    for (size_t i = 0; i < length; i += 512)
        sum = uint8_t(sum + p[i]);
    if (length) sum = uint8_t(sum + p[length - 1]);
    (void)sum;
}

// The message's own length must cover a header and stay within kMaxMessageLength before its bytes
// are read.
void TouchMessage(const wire::Header* msg) {
    const auto bytes = wire::MessageBytes(msg);
    TOVRA_FUZZ_CHECK(bytes.size() >= sizeof(wire::Header) &&
                     bytes.size() <= wire::kMaxMessageLength);
    Touch(bytes.data(), bytes.size());
}

}  // namespace

PeerManagerProbe::PeerManagerProbe() : CClient(wire::kPeerDesktop, 1) {}

PeerManagerProbe::~PeerManagerProbe() {
    // In the destructor, virtual calls made by Stop still reach the probe's overrides.
    Stop();
}

void PeerManagerProbe::HandleCamInfoMsg(CClientNet*, const wire::CamInfoMsg* msg) {
    TouchMessage(&msg->hdr);
    const auto bytes = wire::MessageBytes(&msg->hdr);
    const auto entries = wire::ParseCamInfo(bytes);
    // Every parsed entry must lie inside the message's bytes.
    TOVRA_FUZZ_CHECK(entries.size() * sizeof(wire::CamInfoEntry) <= bytes.size());
}

void PeerManagerProbe::VideoFrame(uint8_t* data, int length, float) {
    TOVRA_FUZZ_CHECK(length >= 0 && size_t(length) < wire::kMaxMessageLength);
    Touch(data, size_t(length));
}

void PeerManagerProbe::AudioFrame(int16_t* samples, int length) {
    // Length counts bytes here: it must be even, so whole 16-bit samples, and at most 2 *
    // kPcmSamples.
    TOVRA_FUZZ_CHECK(length >= 0 && length % 2 == 0 && size_t(length) <= 2 * CClient::kPcmSamples);
    Touch(samples, size_t(length));
}

void PeerManagerProbe::HandleVideoAckMsg(const wire::Header* msg) {
    TouchMessage(msg);
}
void PeerManagerProbe::HandleMsg5(const wire::Header* msg) {
    TouchMessage(msg);
}
void PeerManagerProbe::HandleMsg14(const wire::Header* msg) {
    TouchMessage(msg);
}
void PeerManagerProbe::HandleHmdQueryMsg(CClientNet*, const wire::Header* msg) {
    TouchMessage(msg);
}

// Ids are compared as two 8-byte halves and sorted so that adjacent_find spots any duplicate. A
// family of 0 passes; any other must be the matching family on the phone port.
void PeerManagerProbe::CheckList(size_t cap) {
    std::lock_guard guard(CClient::lock);
    TOVRA_FUZZ_CHECK(CClient::peerList.size() <= cap);
    std::vector<std::pair<uint64_t, uint64_t>> uids;
    for (const auto& p : CClient::peerList) {
        std::pair<uint64_t, uint64_t> uid;
        std::memcpy(&uid.first, p->uid, 8);
        std::memcpy(&uid.second, p->uid + 8, 8);
        uids.push_back(uid);
        TOVRA_FUZZ_CHECK(std::memchr(p->name, 0, sizeof p->name) != nullptr);
        TOVRA_FUZZ_CHECK(
            p->addr4.sin_family == 0 ||
            (p->addr4.sin_family == AF_INET && p->addr4.sin_port == htons(wire::kPhonePort)));
        TOVRA_FUZZ_CHECK(
            p->addr6.sin6_family == 0 ||
            (p->addr6.sin6_family == AF_INET6 && p->addr6.sin6_port == htons(wire::kPhonePort)));
    }
    std::sort(uids.begin(), uids.end());
    TOVRA_FUZZ_CHECK(std::adjacent_find(uids.begin(), uids.end()) == uids.end());
}

size_t PeerManagerProbe::ListSize() {
    std::lock_guard guard(CClient::lock);
    return CClient::peerList.size();
}

void PeerManagerProbe::ClearList() {
    std::lock_guard guard(CClient::lock);
    CClient::peerList.clear();
}

}  // namespace tovra_fuzz
