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
    static constexpr int kMaxDatagramsPerSocket = 20;
    static constexpr size_t kMaxDatagram = 560;

private:
    void Run();
    static bool CheckDue();
    static bool InterfacesChanged();
    void PollUsb();
    void Receive(const SockListItem& item);
    void Pause(int steps);

    std::atomic<MMcastCallBack*> callback_{nullptr};
    std::atomic<bool> running_{false};
    std::thread thread_;
};
