/*
 * Builds a list of targets, each with a datagram socket of its own: the optional unicast address
 * and, with multicast, the IPv4 and IPv6 discovery groups. Start fills the list and, when it is
 * not empty, starts a jthread whose Loop sends the same DiscoMsg to every target once per interval
 * until the destructor requests a stop. The message's port field carries options.port, while the
 * datagrams go to options.discoveryPort.
 */
#include "Announcer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Log.h"

namespace phonesim {
namespace {

bool FillAddress(int family, const std::string& text, uint16_t port, unsigned scope,
                 sockaddr_storage& out, socklen_t& length) {
    std::memset(&out, 0, sizeof out);
    // Any family other than AF_INET is filled as IPv6, and the scope id is set only there.
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        return inet_pton(AF_INET, text.c_str(), &a->sin_addr) == 1;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_scope_id = scope;
    length = sizeof(sockaddr_in6);
    return inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) == 1;
}

// Routes group datagrams through one interface; 0 leaves the choice to the routing table.
bool SelectInterface(int fd, int family, unsigned index) {
    if (index == 0) return true;
    if (family == AF_INET) {
        ip_mreqn req{};
        req.imr_ifindex = static_cast<int>(index);
        return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) == 0;
    }
    return setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0;
}

}  // namespace

Announcer::Announcer(const Options& options, Stats& stats)
    : options_(options),
      stats_(stats),
      message_(wire::MakeDisco(options.uid.data(), options.peerType, options.name.c_str())) {
    message_.port = options.port;
}

Announcer::~Announcer() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

bool Announcer::Start(std::string& error) {
    if (!AddUnicast(error) || !AddMulticast(error)) return false;
    // With no target nothing is announced and no thread starts, which is not an error.
    if (targets_.empty()) return true;
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
    return true;
}

bool Announcer::AddUnicast(std::string& error) {
    if (options_.announceTo.empty()) return true;
    const int family = options_.announceTo.find(':') == std::string::npos ? AF_INET : AF_INET6;
    return AddTarget(family, options_.announceTo, 0, error);
}

bool Announcer::AddMulticast(std::string& error) {
    if (!options_.multicast) return true;
    unsigned index = 0;
    if (!options_.multicastInterface.empty()) {
        // if_nametoindex returns 0 for a name it does not know, so 0 is reported as an error here.
        index = if_nametoindex(options_.multicastInterface.c_str());
        if (index == 0) {
            error = "unknown interface " + options_.multicastInterface;
            return false;
        }
    }
    // Both groups use the same interface, and the IPv6 group is added only when the IPv4 one
    // worked.
    return AddTarget(AF_INET, wire::kDiscoveryGroup4, index, error) &&
           AddTarget(AF_INET6, wire::kDiscoveryGroup6, index, error);
}

bool Announcer::AddTarget(int family, const std::string& address, unsigned interfaceIndex,
                          std::string& error) {
    Target t;
    t.text = address;
    if (!FillAddress(family, address, options_.discoveryPort, interfaceIndex, t.address,
                     t.length)) {
        error = "bad announcement address " + address;
        return false;
    }
    t.socket = UniqueFd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!t.socket.valid() || !SelectInterface(t.socket.get(), family, interfaceIndex)) {
        // errno comes from whichever of socket or setsockopt failed.
        error = "cannot open announcement socket for " + address + ": " + std::strerror(errno);
        return false;
    }
    targets_.push_back(std::move(t));
    return true;
}

void Announcer::Loop(std::stop_token stop) {
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options_.announceInterval));
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        AnnounceOnce();
        // next advances by whole intervals from the first send, so the rhythm does not drift with
        // send time. A late round leaves next in the past, and the following send comes at once.
        next += interval;
        // The predicate is always false, so the wait ends only at next or on a stop request, which
        // the stop_token wakes.
        wake_.wait_until(lock, stop, next, [] { return false; });
    }
}

void Announcer::AnnounceOnce() {
    bool sent = false;
    for (Target& t : targets_) {
        const ssize_t n = ::sendto(t.socket.get(), &message_, sizeof message_, 0,
                                   reinterpret_cast<const sockaddr*>(&t.address), t.length);
        if (n == static_cast<ssize_t>(sizeof message_))
            sent = true;
        else if (options_.verbose)
            Log("announcement to %s failed: %s", t.text.c_str(), std::strerror(errno));
    }
    // One announcement is counted for each round in which at least one target took the whole
    // message.
    if (sent) ++stats_.announcements;
}

}  // namespace phonesim
