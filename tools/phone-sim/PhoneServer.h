// The phone's TCP side: listens, serves one application connection at a time and accepts the
// next when it ends.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <posix/UniqueFd.h>
#include "CameraControls.h"
#include "Options.h"
#include "SimClock.h"
#include "Stats.h"

namespace phonesim {

using posix::UniqueFd;

class PhoneServer {
public:
    PhoneServer(const Options& options, Stats& stats, const SimClock& clock);
    ~PhoneServer();
    PhoneServer(const PhoneServer&) = delete;
    PhoneServer& operator=(const PhoneServer&) = delete;

    // Binds the listening socket and starts serving; false (with a reason) when it cannot.
    bool Start(std::string& error);
    // True once the connection limit has been served.
    bool Finished() const { return finished_.load(); }

private:
    bool Listen(std::string& error);
    void Loop();
    UniqueFd Accept();

    const Options& options_;
    Stats& stats_;
    const SimClock& clock_;
    CameraControls controls_;
    UniqueFd listener_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace phonesim
