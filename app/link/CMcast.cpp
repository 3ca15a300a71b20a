/*
 * Finds phones on a background thread started by SetCallBack. Run opens one SockListItem per
 * accepted interface address and then loops. When a shared interface check is due and the
 * addresses have changed, it rebuilds the sockets. About once a second it polls CAdbPoll for USB
 * phones and ticks the callback. Otherwise it sleeps in poll on the sockets and stop_.
 * Announcements and USB phones both reach McastPeer.
 */
#include "CMcast.h"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "AdbPoll.h"
#include "common/ClockAndErrors.h"

namespace {

// Addresses seen at the last interface check; kept across restarts of the listener thread and
// used by one listener thread at a time.
struct InterfaceMemory {
    std::mutex lock;  // listeners of several CMcast objects may overlap
    // Shared by every listener, so a check granted to one listener postpones the next check for
    // all of them.
    double lastCheck = 0;
    std::vector<sockaddr_storage> addresses;
};
InterfaceMemory g_interfaces;

// If getifaddrs fails the list stays null, so ok() is false and begin() yields an empty walk.
class IfAddrs {
public:
    IfAddrs() {
        if (getifaddrs(&list_) != 0) list_ = nullptr;
    }
    ~IfAddrs() {
        if (list_) freeifaddrs(list_);
    }
    IfAddrs(const IfAddrs&) = delete;
    IfAddrs& operator=(const IfAddrs&) = delete;
    bool ok() const { return list_ != nullptr; }
    const ifaddrs* begin() const { return list_; }

private:
    ifaddrs* list_ = nullptr;
};

size_t AddressSize(int family) {
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Families are compared first, so the size taken from a's family fits both. The whole structure of
// that size must then match, port included.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    return a.ss_family == b.ss_family && std::memcmp(&a, &b, AddressSize(a.ss_family)) == 0;
}

bool HasNumericHost(const sockaddr* addr) {
    char host[NI_MAXHOST];
    return getnameinfo(addr, socklen_t(AddressSize(addr->sa_family)), host, sizeof host, nullptr, 0,
                       NI_NUMERICHOST) == 0;
}

bool Contains(const char* name, const char* part) {
    return std::strstr(name, part) != nullptr;
}

}  // namespace

CMcast::~CMcast() {
    callback_ = nullptr;
    running_ = false;
    stop_.Signal();
    if (thread_.joinable()) thread_.join();
}

// The old thread is joined before stop_ is reset, so the new thread cannot start with a stale stop
// signal.
void CMcast::SetCallBack(MMcastCallBack* callback) {
    running_ = false;
    callback_ = nullptr;
    stop_.Signal();
    if (thread_.joinable()) thread_.join();
    stop_.Reset();
    callback_ = callback;
    if (callback) {
        running_ = true;
        thread_ = std::thread(&CMcast::Run, this);
    }
}

// Skip parts are tested before use parts, all as substrings: 'utun3' is skipped through 'tun',
// while 'eth0' matches no skip part and is accepted through 'eth'. A name matching neither list is
// reported and skipped.
bool CMcast::UnsupportedAddress(const ifaddrs* entry) {
    if (!entry || !entry->ifa_addr) return true;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) return true;
    const char* name = entry->ifa_name ? entry->ifa_name : "";
    for (const char* skip :
         {"ipsec", "tun", "utun", "tap", "pdp_ip", "awdl", "rmnet", "p2p", "dummy", "lo"})
        if (Contains(name, skip)) return true;
    for (const char* use : {"en", "wlan", "radio", "eth", "rndis"})
        if (Contains(name, use)) return false;
    char tag[200];
    snprintf(tag, sizeof tag, "unk %s", name);
    MyErr(tag, errc::kUnknownInterfaceNumber);
    return true;
}

// Addresses that fail the filter, the numeric rendering or Open are left out. An empty result, as
// after a failed getifaddrs, ends Run.
std::vector<std::unique_ptr<SockListItem>> CMcast::BuildSockList() {
    std::vector<std::unique_ptr<SockListItem>> list;
    const IfAddrs ifs;
    for (const ifaddrs* e = ifs.begin(); e; e = e->ifa_next) {
        if (UnsupportedAddress(e) || !HasNumericHost(e->ifa_addr)) continue;
        std::unique_ptr<SockListItem> item;
        if (e->ifa_addr->sa_family == AF_INET)
            item = std::make_unique<SockListItemV4>(*reinterpret_cast<sockaddr_in*>(e->ifa_addr));
        else
            item = std::make_unique<SockListItemV6>(if_nametoindex(e->ifa_name));
        if (item->Open()) list.push_back(std::move(item));
    }
    return list;
}

bool CMcast::CheckDue() {
    std::lock_guard<std::mutex> guard(g_interfaces.lock);
    if (GetTime() - g_interfaces.lastCheck < kInterfaceCheckSeconds) return false;
    g_interfaces.lastCheck = GetTime();
    return true;
}

double CMcast::NextCheck() {
    std::lock_guard<std::mutex> guard(g_interfaces.lock);
    return g_interfaces.lastCheck + kInterfaceCheckSeconds;
}

// A change is a different count or any remembered address that is now missing. The new list
// replaces the memory either way. A failed getifaddrs reports no change and keeps the memory.
bool CMcast::InterfacesChanged() {
    const IfAddrs ifs;
    if (!ifs.ok()) return false;
    std::vector<sockaddr_storage> now;
    for (const ifaddrs* e = ifs.begin(); e; e = e->ifa_next) {
        if (UnsupportedAddress(e)) continue;
        sockaddr_storage a{};
        std::memcpy(&a, e->ifa_addr, AddressSize(e->ifa_addr->sa_family));
        now.push_back(a);
    }
    std::lock_guard<std::mutex> guard(g_interfaces.lock);
    bool changed = now.size() != g_interfaces.addresses.size();
    for (const sockaddr_storage& old : g_interfaces.addresses) {
        bool found = false;
        for (const sockaddr_storage& a : now)
            found = found || SameAddress(old, a);
        changed = changed || !found;
    }
    g_interfaces.addresses = std::move(now);
    return changed;
}

void CMcast::Run() {
    SockList socks = BuildSockList();
    double nextUsbPoll = 0;
    while (running_ && !socks.empty()) {
        if (CheckDue() && InterfacesChanged()) {
            // The old sockets leave their groups and close before the new ones bind the same port.
            socks.clear();
            socks = BuildSockList();
            if (socks.empty()) break;
        }
        if (GetTime() >= nextUsbPoll) {
            const bool found = PollUsb();
            if (MMcastCallBack* cb = callback_) cb->McastTick();
            // After a poll that found devices the next poll waits 2 s (1 + 1); otherwise it waits
            // 1 s.
            nextUsbPoll = GetTime() + kUsbPollSeconds + (found ? kUsbPauseSeconds : 0);
        }
        WaitAndReceive(socks, std::min(nextUsbPoll, NextCheck()));
    }
    socks.clear();
    running_ = false;
}

bool CMcast::PollUsb() {
    const std::vector<UsbPeer> peers = CAdbPoll::Poll(stop_);
    uint8_t name[256] = "Android";
    for (const UsbPeer& p : peers) {
        MMcastCallBack* cb = callback_;
        if (cb)
            cb->McastPeer(p.uid, wire::kPeerAndroid, name,
                          reinterpret_cast<const sockaddr*>(&p.address));
    }
    return !peers.empty();
}

void CMcast::WaitAndReceive(const SockList& socks, double deadline) {
    std::vector<pollfd> fds;
    fds.push_back({stop_.fd(), POLLIN, 0});
    for (const auto& item : socks)
        fds.push_back({item->socket(), POLLIN, 0});
    const double left = deadline - GetTime();
    // The value is truncated and one millisecond added so poll does not wake early: 2.3456 s left
    // gives 2346 ms. A deadline already passed polls without waiting.
    const int waitMs = left > 0 ? int(left * 1000.0) + 1 : 0;
    if (::poll(fds.data(), fds.size(), waitMs) <= 0) return;  // time-out, or interrupted
    // A stop request skips reading. fds[i + 1] belongs to socks[i] because slot 0 holds stop_.
    if (fds[0].revents != 0) return;
    for (size_t i = 0; i < socks.size(); ++i)
        if (fds[i + 1].revents != 0) Receive(*socks[i]);
}

void CMcast::Receive(const SockListItem& item) {
    uint8_t buf[kMaxDatagram];
    // MSG_DONTWAIT returns at once on an empty socket, so at most kMaxDatagramsPerSocket waiting
    // datagrams are taken per wake-up.
    for (int i = 0; i < kMaxDatagramsPerSocket && running_; ++i) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(item.socket(), buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) return;  // drained (or an error to be met at the next wake-up)
        // A bad datagram is dropped on its own: it must not cost the good ones behind it a turn.
        const auto msg = wire::ParseDisco({buf, size_t(n)});
        if (!msg) continue;
        // The report carries the phone's port kPhonePort rather than the datagram's source port.
        if (from.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&from)->sin_port = htons(wire::kPhonePort);
        else if (from.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&from)->sin6_port = htons(wire::kPhonePort);
        else
            continue;
        // Read once so the null check and the call see the same pointer while SetCallBack may be
        // clearing it.
        MMcastCallBack* cb = callback_;
        if (cb)
            cb->McastPeer(msg->uid, wire::PeerType(msg->peerType),
                          reinterpret_cast<const uint8_t*>(msg->name),
                          reinterpret_cast<const sockaddr*>(&from));
    }
}
