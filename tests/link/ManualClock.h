// A clock the test moves by hand, so time-outs and expiry are reached without waiting.
#pragma once

#include <atomic>

#include "app/link/LinkClock.h"

class ManualClock : public LinkClock {
public:
    double Now() const override { return now_; }
    void Advance(double seconds) { now_ = now_ + seconds; }

private:
    std::atomic<double> now_{1000.0};
};
