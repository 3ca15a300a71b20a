// Sends the phone's DiscoMsg at a fixed interval: unicast to one address, and to the IPv4 and
// IPv6 discovery groups only when multicast is asked for.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <posix/UniqueFd.h>
#include "Options.h"
#include "Stats.h"
#include "protocol/wire/Messages.h"

namespace phonesim {

using posix::UniqueFd;

class Announcer {
public:
    Announcer(const Options& options, Stats& stats);
    ~Announcer();
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    // Opens the sockets and starts announcing; false (with a reason) when a target is unusable.
    bool Start(std::string& error);

private:
    struct Target {
        UniqueFd socket;
        sockaddr_storage address{};
        socklen_t length = 0;
        std::string text;
    };

    bool AddUnicast(std::string& error);
    bool AddMulticast(std::string& error);
    bool AddTarget(int family, const std::string& address, unsigned interfaceIndex,
                   std::string& error);
    void Loop(std::stop_token stop);
    void AnnounceOnce();

    const Options& options_;
    Stats& stats_;
    wire::DiscoMsg message_;
    std::vector<Target> targets_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace phonesim
