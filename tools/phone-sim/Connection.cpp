/*
 * Wraps one connected socket. Send serializes whole messages under a mutex and hands them to
 * posix::SendAll with a 4000 ms stall limit. Receive polls, reads whatever fits into the framer's
 * free space, and reports a message only once the framer holds a complete one. The framer keeps
 * partial input between Receive calls, so one message may take several calls, and the returned
 * span points into the framer's storage.
 */
#include "Connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include <posix/SendAll.h>

#include "protocol/wire/Messages.h"

namespace phonesim {
namespace {

constexpr int kSendStallMs = 4000;

}  // namespace

Connection::Connection(UniqueFd fd) : fd_(std::move(fd)) {}

bool Connection::Send(std::span<const uint8_t> message) {
    std::lock_guard lock(sendMutex_);
    return posix::SendAll(fd_.get(), message.data(), message.size(), kSendStallMs).ok();
}

Connection::ReadResult Connection::Receive(int waitMs, std::span<const uint8_t>& message) {
    const std::span<uint8_t> space = framer_.Space();
    if (space.empty()) return ReadResult::kError;  // a length beyond the limit came earlier

    pollfd p{fd_.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, waitMs);
    // A signal interrupting poll counts as a timeout, so the caller simply calls again.
    if (rc < 0) return errno == EINTR ? ReadResult::kIdle : ReadResult::kError;
    if (rc == 0) return ReadResult::kIdle;

    // MSG_DONTWAIT keeps a readiness report that turns out empty from blocking the thread here.
    const ssize_t n = ::recv(fd_.get(), space.data(), space.size(), MSG_DONTWAIT);
    if (n == 0) return ReadResult::kClosed;
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReadResult::kIdle;
        return errno == ECONNRESET ? ReadResult::kClosed : ReadResult::kError;
    }
    // The framer is told how many of its free bytes were filled and decides whether a whole
    // message is now present.
    switch (framer_.Received(static_cast<size_t>(n))) {
        case wire::MessageFramer::Step::kNeedMore:
            return ReadResult::kIdle;
        case wire::MessageFramer::Step::kTooLong:
            return ReadResult::kError;
        case wire::MessageFramer::Step::kMessage:
            break;
    }
    message = wire::MessageBytes(framer_.Message());
    return ReadResult::kMessage;
}

void Connection::Shutdown() {
    ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace phonesim
