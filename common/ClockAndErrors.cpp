/*
 * Implements the shared clock, error reporting and diagnostic text forms. MyErr formats
 * "tag:number" and passes it to ReportErrorDesc, which calls whatever sink gSink holds at that
 * moment. SetErrorSink swaps that sink atomically and falls back to standard error on nullptr.
 * GetTime counts from an origin fixed on its first call.
 */
#include "ClockAndErrors.h"

#include <arpa/inet.h>
#include <mach/mach_time.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>

namespace {

void StandardErrorSink(const char* desc) {
    std::fprintf(stderr, "error: %s\n", desc ? desc : "");
}

// Atomic so that a sink can be swapped while other threads are reporting.
std::atomic<ErrorSink> gSink{&StandardErrorSink};

struct Clock {
    double secondsPerTick;
    uint64_t origin;

    Clock() {
        mach_timebase_info_data_t tb{1, 1};
        mach_timebase_info(&tb);
        // numer/denom is nanoseconds per tick, so dividing by 1e9 gives seconds: with 1/1, one
        // tick is 1e-9 s.
        secondsPerTick = double(tb.numer) / double(tb.denom) / 1e9;
        origin = mach_absolute_time();
    }
};

}  // namespace

double GetTime() {
    static const Clock clock;  // initialised exactly once, even with racing first callers
    return double(mach_absolute_time() - clock.origin) * clock.secondsPerTick;
}

void MyErr(const char* tag, int number) {
    // A tag too long for 112 bytes is cut short by snprintf rather than overflowing.
    char text[112];
    snprintf(text, sizeof text, "%s:%d", tag ? tag : "", number);
    ReportErrorDesc(text);
}

void ReportErrorDesc(const char* desc) {
    gSink.load(std::memory_order_acquire)(desc);
}

ErrorSink SetErrorSink(ErrorSink sink) {
    return gSink.exchange(sink ? sink : &StandardErrorSink, std::memory_order_acq_rel);
}

void EmptyFunc() {}

const char* Ip2Str(const sockaddr* addr) {
    // Per thread: the link calls this from several worker threads.
    thread_local char text[INET6_ADDRSTRLEN + 48];
    char ip[INET6_ADDRSTRLEN] = "";
    if (addr && addr->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(addr);
        inet_ntop(AF_INET6, &a6->sin6_addr, ip, sizeof ip);
        // Port 0 prints the address alone; the comma expression returns the buffer.
        if (a6->sin6_port == 0) return snprintf(text, sizeof text, "%s", ip), text;
        snprintf(text, sizeof text, "%s, if=%d, port=%d", ip, int(a6->sin6_scope_id),
                 int(ntohs(a6->sin6_port)));
        return text;
    }
    if (addr && addr->sa_family == AF_INET) {
        const auto* a4 = reinterpret_cast<const sockaddr_in*>(addr);
        inet_ntop(AF_INET, &a4->sin_addr, ip, sizeof ip);
        if (a4->sin_port == 0) return snprintf(text, sizeof text, "%s", ip), text;
        snprintf(text, sizeof text, "%s, port=%d", ip, int(ntohs(a4->sin_port)));
        return text;
    }
    // A null address or another family gets a literal, not the per-thread buffer.
    return "Unknown AF";
}

const char* Uid2Str(const uint8_t* uid) {
    if (!uid) return "NULL";
    thread_local char text[33];
    for (int i = 0; i < 16; ++i)
        snprintf(text + 2 * i, 3, "%02X", uid[i]);
    return text;
}

void disable_app_nap() {}
