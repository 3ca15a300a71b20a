// The fuzz programs' error sink: reports are expected by the thousand and go nowhere, and the
// peer manager's collection of the pending text finds none.
#include "app/link/ErrorLog.h"
#include "common/ClockAndErrors.h"

namespace {
const ErrorSink gInstalled = SetErrorSink([](const char*) {});
}  // namespace

bool GetErrorDesc(char* dst) {
    if (dst) dst[0] = '\0';
    return false;
}
