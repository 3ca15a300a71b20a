/*
 * Supplies System(): one function-local SystemClock whose Now forwards to GetTime.
 */
#include "LinkClock.h"

#include "common/ClockAndErrors.h"

namespace {

class SystemClock : public LinkClock {
public:
    double Now() const override { return GetTime(); }
};

}  // namespace

const LinkClock& LinkClock::System() {
    static const SystemClock clock;
    return clock;
}
