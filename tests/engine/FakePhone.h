// A scripted phone on a loopback TCP port: accepts the application's connection, sends wire
// messages and records every message it receives, by type.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/wire/Messages.h"

namespace enginetest {

class FakePhone {
public:
    FakePhone();  // listens on 127.0.0.1, a free port
    ~FakePhone();
    FakePhone(const FakePhone&) = delete;
    FakePhone& operator=(const FakePhone&) = delete;

    const sockaddr_in& Address() const { return address_; }
    // Waits for the application to connect; starts recording what it sends.
    bool Accept(double seconds);
    // After Accept: sets TCP_NODELAY (false leaves Nagle's algorithm on, the default here).
    bool SetNoDelay(bool on);
    // Sends the whole message; callable from several threads.
    bool SendBytes(const wire::Bytes& message);
    // Closes the connection (the application sees the phone go away).
    void Close();

    // Waits until at least n messages of `type` have arrived.
    bool WaitCount(uint8_t type, size_t n, double seconds);
    std::vector<wire::Bytes> Received(uint8_t type);
    size_t Count(uint8_t type);

private:
    void ReadLoop(int fd);

    int listenFd_ = -1;
    int connFd_ = -1;
    sockaddr_in address_{};
    std::thread reader_;
    std::mutex sendMutex_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint8_t, std::vector<wire::Bytes>> received_;
};

}  // namespace enginetest
