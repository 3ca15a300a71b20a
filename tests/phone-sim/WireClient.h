// The application's side of a phone connection, reduced to what tests need: connect, send whole
// messages, and receive framed messages with every length bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <posix/UniqueFd.h>

namespace phonetest {

class WireClient {
public:
    WireClient() = default;
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    // Retries until the phone listens or `limit` passes.
    bool Connect(uint16_t port, std::chrono::milliseconds limit);
    bool Send(std::span<const uint8_t> bytes);

    // The next complete message (header included); nullopt on time-out, end of stream, or a
    // length beyond the protocol limit.
    std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds limit);
    bool Closed() const { return closed_; }

    // Sends FIN and reads until the phone closes too, so that nothing we sent is lost to a reset.
    bool FinishAndDrain(std::chrono::milliseconds limit);

private:
    bool Fill(size_t want, std::chrono::steady_clock::time_point deadline);

    posix::UniqueFd fd_;
    bool closed_ = false;
    std::vector<uint8_t> buffer_;
};

// A UDP socket for announcement datagrams: on 127.0.0.1, or on the any-address joined to a
// discovery group on one interface.
class UdpReceiver {
public:
    static UdpReceiver Loopback(uint16_t port);
    static UdpReceiver Group4(uint16_t port, const char* group, const char* interfaceAddress);
    static UdpReceiver Group6(uint16_t port, const char* group, unsigned interfaceIndex);

    bool Ready() const { return fd_.valid(); }
    std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds limit);

private:
    explicit UdpReceiver(posix::UniqueFd fd) : fd_(std::move(fd)) {}
    static posix::UniqueFd Bound(int family, uint16_t port, bool loopback);

    posix::UniqueFd fd_;
};

}  // namespace phonetest
