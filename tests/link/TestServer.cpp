/*
 * Listens on TCP, accepts one connection and exchanges raw bytes with it, with every wait bounded
 * by a deadline. `listen_` is set once by the constructor through `Listen`, and `Accept` fills
 * `conn_`. `SendAll`, `Read` and `ClosedByPeer` act on `conn_`, so they need `Accept` first.
 * `Close` and `Reset` drop `conn_` with a FIN or a reset.
 */
#include "TestServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <posix/SendAll.h>

#include "common/ClockAndErrors.h"

namespace {

// Adds 1 ms so that truncating to whole milliseconds never ends the wait early: 0.0004 s left
// gives int(0.4) + 1 = 1 ms. Once the deadline has passed it returns 0, so poll checks once and
// does not wait.
int RemainingMs(double deadline) {
    const double left = deadline - GetTime();
    return left > 0 ? int(left * 1000) + 1 : 0;
}

// True once the descriptor has something to read or poll reports hang-up or error; false on
// time-out or when poll fails.
bool WaitIn(int fd, double deadline) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, RemainingMs(deadline)) > 0;
}

}  // namespace

TestServer::TestServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Listen(reinterpret_cast<const sockaddr*>(&a));
}

TestServer::TestServer(const sockaddr* address) {
    Listen(address);
}

void TestServer::Listen(const sockaddr* address) {
    // Any family other than AF_INET is given the IPv6 length.
    const socklen_t len =
        address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    listen_.reset(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 listener from also taking IPv4 connections on the same port.
    if (address->sa_family == AF_INET6)
        setsockopt(listen_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (!listen_.valid() || ::bind(listen_.get(), address, len) != 0 ||
        ::listen(listen_.get(), 4) != 0)
        throw std::runtime_error(std::string("test server cannot listen: ") + strerror(errno));
    socklen_t got = sizeof address_;
    // Reads the bound address back, so that port 0 turns into the port the kernel chose.
    getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address_), &got);
    if (address->sa_family == AF_INET6)  // keep the scope of a link-local address
        reinterpret_cast<sockaddr_in6*>(&address_)->sin6_scope_id =
            reinterpret_cast<const sockaddr_in6*>(address)->sin6_scope_id;
}

uint16_t TestServer::port() const {
    return address_.ss_family == AF_INET
               ? ntohs(reinterpret_cast<const sockaddr_in*>(&address_)->sin_port)
               : ntohs(reinterpret_cast<const sockaddr_in6*>(&address_)->sin6_port);
}

bool TestServer::Accept(double seconds) {
    if (!WaitIn(listen_.get(), GetTime() + seconds)) return false;
    // Replaces any connection accepted earlier.
    conn_.reset(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return conn_.valid();
}

bool TestServer::SendAll(std::span<const uint8_t> bytes) {
    return posix::SendAll(conn_.get(), bytes.data(), bytes.size()).ok();
}

std::optional<std::vector<uint8_t>> TestServer::Read(size_t n, double seconds) {
    // One deadline covers all the partial reads, so `seconds` bounds the whole call and not each
    // recv.
    const double deadline = GetTime() + seconds;
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
        if (!WaitIn(conn_.get(), deadline)) return std::nullopt;
        const ssize_t r = ::recv(conn_.get(), out.data() + got, n - got, 0);
        // Zero means the peer closed before `n` bytes arrived, and a partial result is never
        // returned.
        if (r <= 0) return std::nullopt;
        got += size_t(r);
    }
    return out;
}

bool TestServer::ClosedByPeer(double seconds) {
    const double deadline = GetTime() + seconds;
    uint8_t sink[4096];
    // Throws away whatever the client still sends, and counts only end-of-stream or an error as
    // closed.
    while (WaitIn(conn_.get(), deadline)) {
        const ssize_t r = ::recv(conn_.get(), sink, sizeof sink, 0);
        if (r <= 0) return true;
    }
    return false;
}

void TestServer::Close() {
    conn_.reset();
}

void TestServer::Reset() {
    // Lingering on with a zero time makes the close send a reset instead of a FIN.
    const linger l{1, 0};
    setsockopt(conn_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    conn_.reset();
}
