/*
 * Talks to the phone over sockets as the test's client. WireClient connects over IPv4 loopback
 * with retries and sends whole buffers. It cuts received bytes into messages by each wire header's
 * length, and keeps any extra bytes in buffer_ for the next Receive. FinishAndDrain half-closes
 * the connection and discards input until the peer closes. UdpReceiver binds a datagram socket on
 * loopback or any address and can join an IPv4 or IPv6 multicast group; if any step fails, its
 * socket is reset.
 */
#include "WireClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <posix/SendAll.h>

#include "protocol/wire/Messages.h"

namespace phonetest {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, because poll treats a negative timeout as wait forever.
int MillisLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

sockaddr_in Ipv4Address(uint16_t port, const char* address = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

}  // namespace

bool WireClient::Connect(uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const sockaddr_in a = Ipv4Address(port);
    // The phone may not be listening yet after fork, so connecting is retried every 50 ms. Each
    // try uses a new socket, since a failed connect leaves the old one unusable.
    while (Clock::now() < deadline) {
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd_.valid()) return false;
        if (connect(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            // Small writes leave at once, as the application's do.
            const int one = 1;
            setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return true;
        }
        fd_.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool WireClient::Send(std::span<const uint8_t> bytes) {
    return posix::SendAll(fd_.get(), bytes.data(), bytes.size()).ok();
}

// Reads until buffer_ holds at least want bytes, and may overshoot into later messages. End of
// stream or an error sets closed_; a timeout returns false and leaves closed_ unset.
bool WireClient::Fill(size_t want, Clock::time_point deadline) {
    while (buffer_.size() < want) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, MillisLeft(deadline)) <= 0) return false;
        uint8_t chunk[65536];
        const ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
    return true;
}

std::optional<std::vector<uint8_t>> WireClient::Receive(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The header comes first; its length decides how many more bytes make up the message.
    if (!Fill(sizeof(wire::Header), deadline)) return std::nullopt;
    const uint32_t length = wire::ParseHeader(buffer_).Length();
    // Lengths above kMaxMessageLength are refused.
    if (length > wire::kMaxMessageLength) return std::nullopt;
    // The length includes the header, so a header claiming 0 still takes just the header's own
    // bytes.
    const size_t total = length < sizeof(wire::Header) ? sizeof(wire::Header) : length;
    if (!Fill(total, deadline)) return std::nullopt;
    std::vector<uint8_t> message(buffer_.begin(), buffer_.begin() + long(total));
    // Only this message's bytes are removed; the bytes after it stay for the next call.
    buffer_.erase(buffer_.begin(), buffer_.begin() + long(total));
    return message;
}

bool WireClient::FinishAndDrain(std::chrono::milliseconds limit) {
    // Sends end of stream to the phone while keeping the read side open.
    shutdown(fd_.get(), SHUT_WR);
    const auto deadline = Clock::now() + limit;
    while (!closed_ && Clock::now() < deadline) {
        // Unread input is thrown away; only the peer's close matters here.
        buffer_.clear();
        Fill(1, deadline);
    }
    return closed_;
}

posix::UniqueFd UdpReceiver::Bound(int family, uint16_t port, bool loopback) {
    posix::UniqueFd owned(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int fd = owned.get();
    const int one = 1;
    // Lets another socket bind the same port, as the tests do for the discovery port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t length = 0;
    if (family == AF_INET) {
        const sockaddr_in a = Ipv4Address(port, loopback ? "127.0.0.1" : "0.0.0.0");
        std::memcpy(&addr, &a, sizeof a);
        length = sizeof a;
    } else {
        // Keeps the IPv6 socket from also taking IPv4 datagrams on the port; those are left to
        // IPv4 sockets. The address is left unset.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        std::memcpy(&addr, &a, sizeof a);
        length = sizeof a;
    }
    // A failed socket or bind leaves the receiver empty.
    if (!owned.valid() || bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0)
        owned.reset();
    return owned;
}

UdpReceiver UdpReceiver::Loopback(uint16_t port) {
    return UdpReceiver(Bound(AF_INET, port, true));
}

UdpReceiver UdpReceiver::Group4(uint16_t port, const char* group, const char* interfaceAddress) {
    // Bound to any address rather than loopback so datagrams sent to the group are delivered.
    UdpReceiver r(Bound(AF_INET, port, false));
    ip_mreq req{};
    inet_pton(AF_INET, group, &req.imr_multiaddr);
    inet_pton(AF_INET, interfaceAddress, &req.imr_interface);
    // A failed join resets the socket, so the receiver reports not ready.
    if (r.Ready() && setsockopt(r.fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
        r.fd_.reset();
    return r;
}

UdpReceiver UdpReceiver::Group6(uint16_t port, const char* group, unsigned interfaceIndex) {
    UdpReceiver r(Bound(AF_INET6, port, false));
    ipv6_mreq req{};
    inet_pton(AF_INET6, group, &req.ipv6mr_multiaddr);
    req.ipv6mr_interface = interfaceIndex;
    if (r.Ready() && setsockopt(r.fd_.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) != 0)
        r.fd_.reset();
    return r;
}

std::optional<std::vector<uint8_t>> UdpReceiver::Receive(std::chrono::milliseconds limit) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0) return std::nullopt;
    // A datagram longer than 2048 bytes is cut to 2048.
    std::vector<uint8_t> datagram(2048);
    const ssize_t n = recv(fd_.get(), datagram.data(), datagram.size(), 0);
    if (n < 0) return std::nullopt;
    datagram.resize(size_t(n));
    return datagram;
}

}  // namespace phonetest
