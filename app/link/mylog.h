// Helpers shared by every module of the application (and compiled into the assistant and the
// microphone plug-in): the monotonic clock, the error reporter and diagnostics text forms.
#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr;

// Seconds since the first call in this process, from a clock that never jumps.
double GetTime();

// Reports failure number `number` of module `tag` as "tag:number" through SetErrorDesc.
void MyErr(const char* tag, int number);

// Tracing hooks; deliberately empty.
void EmptyFunc();
void Trace();
void TraceInit();
void TracePrint();

// Text forms for diagnostics. The result lives in a per-thread buffer that the next call on the
// same thread overwrites.
const char* Ip2Str(const sockaddr* addr);
const char* Uid2Str(const uint8_t* uid);

void disable_app_nap();

// The error sink: every deliverable defines its own.
void SetErrorDesc(const char* desc);
// Application only: collects the pending error text (at most 256 bytes, always terminated).
inline constexpr size_t kErrorDescMax = 256;
bool GetErrorDesc(char* dst);
