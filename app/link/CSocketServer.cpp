/*
 * Runs one outgoing TCP connection per object. Connect makes a non-blocking socket and starts Run,
 * which finishes the connect within kConnectTimeoutMs. Run then reads through a MessageFramer and
 * hands each complete message to the callback. Send may run on any thread; sendLock_ keeps it
 * apart from CloseSocket. Clearing running_ before signalling stop_ takes effect because the
 * thread checks running_ before each report.
 */
#include "CSocketServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include <posix/SendAll.h>

#include "FdWait.h"
#include "common/ClockAndErrors.h"
#include "protocol/wire/MessageFramer.h"

CSocketServer::CSocketServer(MClientNetCallBack* callback, double timeout, const LinkClock& clock)
    : callback_(callback), timeout_(timeout), clock_(clock) {}

// running_ is cleared first so a Run woken by stop_ skips its ending callback. The socket closes
// only after the join.
CSocketServer::~CSocketServer() {
    running_ = false;
    stop_.Signal();
    if (thread_.joinable()) thread_.join();
    CloseSocket();
}

bool CSocketServer::Connect(const sockaddr* address, const uint8_t* uid) {
    if (uid) std::memcpy(this->uid, uid, sizeof this->uid);
    // The uid is copied even when the call then refuses. A started thread or an open socket means
    // an attempt was already made.
    if (!address || thread_.joinable()) return false;
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        if (socket_.valid()) return false;
    }
    const int family = address->sa_family;
    if (family != AF_INET && family != AF_INET6) return false;
    // Close-on-exec: the debug bridge started later must not inherit the phone's connection.
    posix::UniqueFd owned(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!owned.valid()) return false;
    const int fd = owned.get();

    const int one = 1;
    // Non-blocking, so connect returns EINPROGRESS and every read and write goes through a bounded
    // wait.
    const int flags = ::fcntl(fd, F_GETFL);
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        MyErr(errc::kSocketOptions);
        return false;
    }
    addressLen_ = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&address_, address, addressLen_);
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        socket_ = std::move(owned);
    }
    running_ = true;
    thread_ = std::thread(&CSocketServer::Run, this);
    return true;
}

void CSocketServer::Run() {
    // ReadLoop runs only after a successful connect. A false from either step is reported as a
    // failure, a true as a normal end. Example: a phone closing the stream makes recv return 0, so
    // ReadLoop returns true and ClientNetDisconnected follows.
    const bool ok = ConnectNow() && ReadLoop();
    if (ok) {
        if (running_) callback_->ClientNetDisconnected(this);
    } else if (running_) {
        callback_->ClientNetConnectionFailed(this);
    }
    CloseSocket();
    running_ = false;
}

bool CSocketServer::ConnectNow() {
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address_), addressLen_) == 0)
        return true;
    if (errno != EINPROGRESS) return false;
    if (WaitFd(socket_.get(), POLLOUT, kConnectTimeoutMs, stop_.fd()) != FdWait::Ready)
        return false;
    int err = 0;
    socklen_t len = sizeof err;
    // A finished wait only says the socket became writable; SO_ERROR tells whether the connect
    // actually succeeded.
    return ::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// A phone that leaves Nagle on holds its next small send until our ACK arrives; a delayed ACK
// would hold every picture back by tens of milliseconds. The kernel leaves quick-ACK mode on its
// own, so this is re-armed after every read.
void CSocketServer::AckPromptly() {
    const int one = 1;
    ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool CSocketServer::ReadLoop() {
    wire::MessageFramer framer;
    AckPromptly();
    double lastMessage = clock_.Now();
    bool first = true;
    while (running_) {
        // With timeout_ 10 and the last message at 100 s, the loop ends normally once Now passes
        // 110. The 100 ms read wait bounds how late this check runs.
        if (timeout_ != 0 && clock_.Now() - lastMessage > timeout_) return true;
        // The bound only lets the silence check run; a stop request ends the wait at once.
        const FdWait w = WaitFd(socket_.get(), POLLIN, kReadWaitMs, stop_.fd());
        if (w == FdWait::Stopped) return true;
        if (w == FdWait::Error) {
            MyErr(errc::kReadWaitFailed);
            return false;
        }
        if (w == FdWait::Timeout) continue;
        const std::span<uint8_t> space = framer.Space();
        const ssize_t n = ::recv(socket_.get(), space.data(), space.size(), 0);
        // Spurious wake-ups are retried. A zero read (the phone closed) or any other recv error
        // ends the connection as a normal end.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return true;
        AckPromptly();
        const wire::MessageFramer::Step step = framer.Received(size_t(n));
        if (step == wire::MessageFramer::Step::kTooLong) {
            MyErr(errc::kMessageTooLong);
            return false;
        }
        // Partial messages keep accumulating in the framer. Only a complete one is reported, and
        // the first is preceded by ClientNetConnected.
        if (step == wire::MessageFramer::Step::kNeedMore) continue;
        if (!running_) return true;
        if (first) callback_->ClientNetConnected(this);
        first = false;
        callback_->ClientNetData(this, framer.Message());
        lastMessage = clock_.Now();
    }
    return true;
}

bool CSocketServer::Send(const void* data, size_t length) {
    std::lock_guard<std::mutex> guard(sendLock_);
    // Holding sendLock_ for the whole send keeps CloseSocket from resetting the descriptor
    // mid-write. A stop request ends the wait inside SendAll.
    if (!socket_.valid() || !running_) return false;
    const posix::SendResult r =
        posix::SendAll(socket_.get(), data, length, kSendWaitMs, stop_.fd());
    if (r.zeroSends > 0) MyErr(errc::kSentNothing);
    switch (r.status) {
        case posix::SendStatus::kSent:
            return true;
        case posix::SendStatus::kStalled:
            MyErr(errc::kSendTimedOut);
            return false;
        case posix::SendStatus::kStopped:  // stopped half-way: the message was not delivered
            return false;
        case posix::SendStatus::kFailed:
            break;
    }
    return SendFailed(r.error);
}

bool CSocketServer::SendFailed(int err) {
    // A phone that went away is the read loop's business; anything else is worth a report.
    if (err != EBADF && err != EPIPE && err != ECONNRESET) MyErr(errc::kSendFailed);
    return false;
}

// Taken under sendLock_, so a concurrent Send sees the invalid socket and returns false.
void CSocketServer::CloseSocket() {
    std::lock_guard<std::mutex> guard(sendLock_);
    socket_.reset();
}
