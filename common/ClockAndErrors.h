// Helpers shared by every program: the monotonic clock, the error reporter and diagnostics text
// forms. Each program installs the sink its reports go to (the application's error log, the
// segment's module error, ...); until it does, reports go to standard error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ErrorCodes.h"

struct sockaddr;

// Seconds since the first call in this process, from a clock that never jumps.
double GetTime();

// Reports failure number `number` of module `tag` as "tag:number" through ReportErrorDesc.
void MyErr(const char* tag, int number);
// The same for one of the named codes (ErrorCodes.h).
inline void MyErr(ErrorCode code) {
    MyErr(code.tag, code.number);
}

// Marks the places where the link would trace (state changes, decisions, message types): one
// hook to break on or to fill in; it does nothing.
void EmptyFunc();

// Text forms for diagnostics. The result lives in a per-thread buffer that the next call on the
// same thread overwrites.
const char* Ip2Str(const sockaddr* addr);
const char* Uid2Str(const uint8_t* uid);

// The application calls this once at start to keep the system from throttling it while in the
// background; Linux does no such throttling, so there is nothing to opt out of.
void disable_app_nap();

// Hands `desc` to the installed sink.
void ReportErrorDesc(const char* desc);

// Installs the process's error sink (nullptr: standard error again); returns the previous one.
using ErrorSink = void (*)(const char* desc);
ErrorSink SetErrorSink(ErrorSink sink);
