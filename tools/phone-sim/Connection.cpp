#include "Connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include <posix/SendAll.h>

#include "Messages.h"

namespace phonesim {
namespace {

constexpr int kSendStallMs = 4000;
constexpr size_t kHeaderSize = sizeof(wire::Header);

}  // namespace

Connection::Connection(UniqueFd fd) : fd_(std::move(fd)) {}

bool Connection::Send(std::span<const uint8_t> message) {
    std::lock_guard lock(sendMutex_);
    return posix::SendAll(fd_.get(), message.data(), message.size(), kSendStallMs).ok();
}

size_t Connection::Wanted() const {
    if (have_ < kHeaderSize) return kHeaderSize - have_;
    const uint32_t length = wire::ParseHeader({buffer_.data(), have_}).Length();
    const size_t total = length < kHeaderSize ? kHeaderSize : length;
    return total - have_;
}

Connection::ReadResult Connection::Receive(int waitMs, std::span<const uint8_t>& message) {
    if (delivered_) {
        have_ = 0;
        delivered_ = false;
    }
    const size_t wanted = Wanted();
    if (have_ + wanted > wire::kMaxMessageLength) return ReadResult::kError;
    if (buffer_.size() < have_ + wanted) buffer_.resize(have_ + wanted);

    pollfd p{fd_.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, waitMs);
    if (rc < 0) return errno == EINTR ? ReadResult::kIdle : ReadResult::kError;
    if (rc == 0) return ReadResult::kIdle;

    const ssize_t n = ::recv(fd_.get(), buffer_.data() + have_, wanted, MSG_DONTWAIT);
    if (n == 0) return ReadResult::kClosed;
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReadResult::kIdle;
        return errno == ECONNRESET ? ReadResult::kClosed : ReadResult::kError;
    }
    have_ += static_cast<size_t>(n);
    if (have_ < kHeaderSize || Wanted() > 0) return ReadResult::kIdle;
    message = {buffer_.data(), have_};
    delivered_ = true;
    return ReadResult::kMessage;
}

void Connection::Shutdown() {
    ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace phonesim
