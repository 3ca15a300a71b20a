// One TCP connection from the application to a phone: connects in the background, splits the
// byte stream into messages and hands each to its owner on the connection thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <posix/UniqueFd.h>

#include "CClientNet.h"
#include "LinkClock.h"
#include "StopEvent.h"

class CSocketServer : public CClientNet {
public:
    // `timeout`: longest silence allowed while reading, in seconds on `clock` (which must outlive
    // this object); 0 disables the check.
    CSocketServer(MClientNetCallBack* callback, double timeout,
                  const LinkClock& clock = LinkClock::System());
    // Stops the connection thread and waits for it; no ending callback arrives after this starts.
    ~CSocketServer() override;
    CSocketServer(const CSocketServer&) = delete;
    CSocketServer& operator=(const CSocketServer&) = delete;

    // Starts one attempt to reach `address` (IPv4 or IPv6); the outcome arrives via the callback.
    // False when the attempt could not be started. Called at most once per object.
    bool Connect(const sockaddr* address, const uint8_t* uid);
    bool Send(const void* data, size_t length) override;

    static constexpr int kConnectTimeoutMs = 4000;
    static constexpr int kReadWaitMs = 100;
    static constexpr int kSendWaitMs = 4000;

private:
    void Run();
    bool ConnectNow();
    bool ReadLoop();
    void AckPromptly();
    void CloseSocket();
    static bool SendFailed(int err);

    MClientNetCallBack* const callback_;
    const double timeout_;
    const LinkClock& clock_;
    std::thread thread_;
    std::mutex sendLock_;  // serialises Send and the closing of the socket
    std::atomic<bool> running_{false};
    StopEvent stop_;          // wakes every wait of the connection thread and of Send
    posix::UniqueFd socket_;  // reset under sendLock_ once the thread runs
    sockaddr_storage address_{};
    socklen_t addressLen_ = 0;
};
