// Seconds since the simulator started, on a clock that never jumps; frame times use it.
#pragma once

#include <chrono>

namespace phonesim {

class SimClock {
public:
    using Clock = std::chrono::steady_clock;

    Clock::time_point Start() const { return start_; }
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
    Clock::time_point start_ = Clock::now();
};

}  // namespace phonesim
