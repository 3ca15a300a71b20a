/*
 * Plays the phone end of a loopback TCP link. The constructor binds a port the kernel chooses, and
 * Accept takes one connection and starts a reader thread. SendBytes may write from any thread,
 * while the reader files each whole message under its type for WaitCount, Received and Count to
 * read under one mutex. Close stops the reader before closing the connection, and the destructor
 * calls it.
 */
#include "FakePhone.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace enginetest {
namespace {

// Loops over short reads and returns false on error or when the peer closes before n bytes have
// arrived.
bool ReadExactly(int fd, uint8_t* dst, size_t n) {
    while (n > 0) {
        const ssize_t got = recv(fd, dst, n, 0);
        if (got <= 0) return false;
        dst += got;
        n -= size_t(got);
    }
    return true;
}

}  // namespace

FakePhone::FakePhone() {
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address_;
    // Port 0 in the zeroed address_ lets the kernel pick a free port, and getsockname then writes
    // the chosen one back so that Address() reports it.
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address_), len) != 0 ||
        listen(listenFd_, 4) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address_), &len) != 0)
        throw std::runtime_error("fake phone socket");
}

FakePhone::~FakePhone() {
    Close();
    if (listenFd_ >= 0) close(listenFd_);
}

bool FakePhone::Accept(double seconds) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, int(seconds * 1000)) != 1) return false;
    connFd_ = accept(listenFd_, nullptr, nullptr);
    if (connFd_ < 0) return false;
    reader_ = std::thread(&FakePhone::ReadLoop, this, connFd_);
    return true;
}

bool FakePhone::SetNoDelay(bool on) {
    const int value = on ? 1 : 0;
    return setsockopt(connFd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

bool FakePhone::SendBytes(const wire::Bytes& message) {
    std::lock_guard lock(sendMutex_);
    size_t done = 0;
    while (done < message.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer an error return instead of raising SIGPIPE.
        const ssize_t n = send(connFd_, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

void FakePhone::Close() {
    // Shutdown wakes the reader's blocking recv so the join cannot hang, and the descriptor is
    // closed only after the join so the reader never uses a closed one.
    if (connFd_ >= 0) shutdown(connFd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (connFd_ >= 0) close(connFd_);
    connFd_ = -1;
}

void FakePhone::ReadLoop(int fd) {
    for (;;) {
        uint8_t head[4];
        if (!ReadExactly(fd, head, 4)) return;
        const wire::Header h = wire::ParseHeader(head);
        // The length counts the 4 header bytes, which are kept at the front of the stored message.
        if (h.Length() < 4 || h.Length() > wire::kMaxMessageLength) return;
        wire::Bytes message(h.Length());
        std::copy(head, head + 4, message.begin());
        if (!ReadExactly(fd, message.data() + 4, message.size() - 4)) return;
        std::lock_guard lock(mutex_);
        received_[h.Type()].push_back(std::move(message));
        changed_.notify_all();
    }
}

bool FakePhone::WaitCount(uint8_t type, size_t n, double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return received_[type].size() >= n; });
}

std::vector<wire::Bytes> FakePhone::Received(uint8_t type) {
    std::lock_guard lock(mutex_);
    return received_[type];
}

size_t FakePhone::Count(uint8_t type) {
    std::lock_guard lock(mutex_);
    return received_[type].size();
}

}  // namespace enginetest
