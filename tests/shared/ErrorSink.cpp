// The error sink of the segment test binaries: records every reported text.
#include <mutex>
#include <string>
#include <vector>

#include "SegmentTestEnv.h"
#include "common/ClockAndErrors.h"

namespace {
std::mutex gLock;
std::vector<std::string> gErrors;

void Record(const char* desc) {
    std::lock_guard<std::mutex> hold(gLock);
    gErrors.emplace_back(desc ? desc : "");
}

const ErrorSink gInstalled = SetErrorSink(&Record);

}  // namespace

namespace segtest {

std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> hold(gLock);
    return gErrors;
}

void ClearErrors() {
    std::lock_guard<std::mutex> hold(gLock);
    gErrors.clear();
}

}  // namespace segtest
