// Where the link reads the time for its time-outs and for the age of peer records: seconds on
// a monotonic clock. Tests substitute a clock they advance themselves.
#pragma once

class LinkClock {
public:
    virtual ~LinkClock() = default;
    virtual double Now() const = 0;
    // The process's monotonic clock (GetTime).
    static const LinkClock& System();
};
