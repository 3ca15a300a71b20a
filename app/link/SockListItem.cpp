/*
 * Opens discovery sockets. CreateAndBind makes a UDP socket with half-second timeouts and reuse
 * options and binds it to the discovery port on any address. Each family's Open then joins the
 * multicast group on its own interface. The destructors leave the group before the descriptor
 * closes.
 */
#include "SockListItem.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "common/ClockAndErrors.h"
#include "protocol/wire/Messages.h"

namespace {

ip_mreq Group4(const sockaddr_in& iface) {
    ip_mreq m{};
    inet_pton(AF_INET, wire::kDiscoveryGroup4, &m.imr_multiaddr);
    m.imr_interface = iface.sin_addr;
    return m;
}

ipv6_mreq Group6(unsigned index) {
    ipv6_mreq m{};
    inet_pton(AF_INET6, wire::kDiscoveryGroup6, &m.ipv6mr_multiaddr);
    m.ipv6mr_interface = index;
    return m;
}

}  // namespace

bool SockListItem::CreateAndBind(int family, const sockaddr* any, socklen_t len,
                                 ErrorCode bindErr) {
    // Close-on-exec: the debug bridge's server must not inherit discovery sockets.
    socket_.reset(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_.valid()) return false;
    const int fd = socket_.get();
    const timeval half{0, 500000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &half, sizeof half);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &half, sizeof half);
    const int one = 1;
    // Address and port reuse let the sockets of several interfaces bind the same port at once;
    // each socket joins the group only on its own interface.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // IPv6-only, so this socket does not also take IPv4 datagrams.
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Bind failures are reported with the family's own code, whereas a failed join in Open closes
    // the socket silently.
    if (::bind(fd, any, len) != 0) {
        MyErr(bindErr);
        socket_.reset();
        return false;
    }
    return true;
}

bool SockListItemV4::Open() {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(wire::kDiscoveryPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!CreateAndBind(AF_INET, reinterpret_cast<sockaddr*>(&any), sizeof any, errc::kBindIpv4))
        return false;
    const ip_mreq m = Group4(interfaceAddress);
    if (setsockopt(socket_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        socket_.reset();
        return false;
    }
    return true;
}

SockListItemV4::~SockListItemV4() {
    // Runs before the base destroys socket_, so the descriptor is still open to leave the group. A
    // socket closed by a failed Open skips this step.
    if (!socket_.valid()) return;
    const ip_mreq m = Group4(interfaceAddress);
    setsockopt(socket_.get(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
}

bool SockListItemV6::Open() {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(wire::kDiscoveryPort);
    any.sin6_addr = in6addr_any;
    if (!CreateAndBind(AF_INET6, reinterpret_cast<sockaddr*>(&any), sizeof any, errc::kBindIpv6))
        return false;
    // IPv6 membership names the interface by index, IPv4 membership by address.
    const ipv6_mreq m = Group6(interfaceIndex);
    if (setsockopt(socket_.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) != 0) {
        socket_.reset();
        return false;
    }
    return true;
}

SockListItemV6::~SockListItemV6() {
    if (!socket_.valid()) return;
    const ipv6_mreq m = Group6(interfaceIndex);
    setsockopt(socket_.get(), IPPROTO_IPV6, IPV6_LEAVE_GROUP, &m, sizeof m);
}
