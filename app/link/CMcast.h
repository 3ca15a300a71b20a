// The discovery listener: hears phone announcements on every suitable interface over IPv4 and
// IPv6 multicast, and polls the debug bridge for USB phones, reporting both through McastPeer.
#pragma once

#include <ifaddrs.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "MMcastCallBack.h"
#include "SockListItem.h"
#include "StopEvent.h"

class CMcast {
public:
    CMcast() = default;
    ~CMcast();  // stops the listener thread and waits for it
    CMcast(const CMcast&) = delete;
    CMcast& operator=(const CMcast&) = delete;

    // Restarts the listener with `callback`, or stops it with null. Stopping waits for the thread;
    // no report is made once the cleared callback has been seen.
    void SetCallBack(MMcastCallBack* callback);

    // The interface filter: true means skip this address.
    static bool UnsupportedAddress(const ifaddrs* entry);
    // One open receiving socket per accepted interface address, in enumeration order. Runs in
    // the network namespace of the calling thread.
    static std::vector<std::unique_ptr<SockListItem>> BuildSockList();

    static constexpr double kInterfaceCheckSeconds = 5.0;
    // The debug bridge is asked this often, and after it reported devices once more later.
    static constexpr double kUsbPollSeconds = 1.0;
    static constexpr double kUsbPauseSeconds = 1.0;
    // Datagrams taken from one socket per wake-up, so one busy interface cannot starve others.
    static constexpr int kMaxDatagramsPerSocket = 20;
    static constexpr size_t kMaxDatagram = 560;

private:
    using SockList = std::vector<std::unique_ptr<SockListItem>>;

    void Run();
    static bool CheckDue();
    static double NextCheck();
    static bool InterfacesChanged();
    bool PollUsb();  // true when devices were found
    // Sleeps until a socket has datagrams, `deadline` (GetTime seconds) or a stop request, and
    // takes what the ready sockets hold.
    void WaitAndReceive(const SockList& socks, double deadline);
    void Receive(const SockListItem& item);

    std::atomic<MMcastCallBack*> callback_{nullptr};
    std::atomic<bool> running_{false};
    StopEvent stop_;  // wakes the listener thread when running_ is cleared
    std::thread thread_;
};
