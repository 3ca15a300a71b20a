// Sending a whole buffer on a stream socket, blocking or not: the one loop every sender shares.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace posix {

enum class SendStatus {
    kSent,     // every byte was accepted by the kernel
    kStalled,  // the send buffer stayed full for the whole stall bound
    kStopped,  // the stop descriptor became readable while waiting
    kFailed,   // send or poll failed; see `error`
};

struct SendResult {
    SendStatus status = SendStatus::kSent;
    int error = 0;      // errno of a failure
    size_t sent = 0;    // bytes accepted before the result
    int zeroSends = 0;  // send() calls that accepted nothing without an error
    bool ok() const { return status == SendStatus::kSent; }
};

namespace detail {

// Waits until `fd` can take more bytes (or has an error to report), `stopFd` is readable, or
// `stallMs` passes (negative: no bound).
inline SendResult WaitWritable(int fd, int stallMs, int stopFd) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(stallMs < 0 ? 0 : stallMs);
    for (;;) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        int waitMs = -1;
        if (stallMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            waitMs = left.count() > 0 ? int(left.count()) + 1 : 0;
        }
        const int n = ::poll(p, stopFd >= 0 ? 2 : 1, waitMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {SendStatus::kFailed, errno};
        if (stopFd >= 0 && p[1].revents) return {SendStatus::kStopped};
        if (n == 0) return {SendStatus::kStalled};
        return {};  // writable, or an error the next send reports
    }
}

}  // namespace detail

// Sends all `length` bytes of `data` on the stream socket `fd`. Resumes after interrupted and
// partial sends and never raises SIGPIPE. While the send buffer is full it waits at most
// `stallMs` at a time (negative: without bound); a readable `stopFd` (if not -1) ends the wait.
inline SendResult SendAll(int fd, const void* data, size_t length, int stallMs = -1,
                          int stopFd = -1) {
    const auto* p = static_cast<const uint8_t*>(data);
    SendResult result;
    while (result.sent < length) {
        const ssize_t n = ::send(fd, p + result.sent, length - result.sent, MSG_NOSIGNAL);
        if (n > 0) {
            result.sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            result.status = SendStatus::kFailed;
            result.error = errno;
            return result;
        }
        if (n == 0) ++result.zeroSends;  // nothing taken: wait for room rather than spin
        const SendResult wait = detail::WaitWritable(fd, stallMs, stopFd);
        if (wait.status != SendStatus::kSent) {
            result.status = wait.status;
            result.error = wait.error;
            return result;
        }
    }
    return result;
}

}  // namespace posix
