// A phone's TCP side for tests: listens on a loopback or namespace address, accepts one
// connection and exchanges raw bytes with it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <posix/UniqueFd.h>

class TestServer {
public:
    // Listens on `address` (port 0 picks one); by default 127.0.0.1 with a free port.
    TestServer();
    explicit TestServer(const sockaddr* address);

    // The address a client connects to (the listening address with its real port).
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
    uint16_t port() const;

    bool Accept(double seconds = 5.0);
    bool SendAll(std::span<const uint8_t> bytes);
    // Exactly `n` bytes, or nullopt when they do not arrive within `seconds`.
    std::optional<std::vector<uint8_t>> Read(size_t n, double seconds = 5.0);
    // True when the client closes the connection within `seconds`.
    bool ClosedByPeer(double seconds);
    void Close();  // orderly close of the accepted connection
    void Reset();  // abortive close: the client sees a reset

private:
    void Listen(const sockaddr* address);

    posix::UniqueFd listen_;
    posix::UniqueFd conn_;
    sockaddr_storage address_{};
};
