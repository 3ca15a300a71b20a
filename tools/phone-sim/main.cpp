// tovra-phone: a simulated phone for tests and demonstrations.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "Announcer.h"
#include "Log.h"
#include "Options.h"
#include "PhoneServer.h"
#include "SimClock.h"
#include "Stats.h"

using namespace phonesim;

namespace {

// Blocks SIGINT and SIGTERM in every thread so that only the main thread's wait sees them.
sigset_t BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Waits for a stop signal, the end of the duration or the connection limit.
void WaitForEnd(const sigset_t& signals, const Options& options, const SimClock& clock,
                const PhoneServer& server) {
    const timespec step{0, 100 * 1000 * 1000};
    while (!server.Finished()) {
        if (options.duration > 0 && clock.Seconds() >= options.duration) return;
        if (sigtimedwait(&signals, nullptr, &step) > 0) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const std::optional<Options> options = ParseOptions(argc, argv, error);
    if (!options) {
        if (!error.empty()) {
            Log("%s (see --help)", error.c_str());
            return 2;
        }
        std::fputs(Usage().c_str(), stdout);
        return 0;
    }
    const sigset_t signals = BlockStopSignals();
    const SimClock clock;
    Stats stats;
    {
        PhoneServer server(*options, stats, clock);
        Announcer announcer(*options, stats);
        if (!server.Start(error) || !announcer.Start(error)) {
            Log("%s", error.c_str());
            return 1;
        }
        WaitForEnd(signals, *options, clock, server);
    }
    std::printf("%s\n", stats.SummaryJson().c_str());
    std::fflush(stdout);
    return 0;
}
