// The common reporter in the plug-in: its texts go to the segment's error mailbox.
#include "MicEntry.h"
#include "common/ClockAndErrors.h"

namespace micplugin {

void InstallErrorSink() {
    SetErrorSink(LeaveInMailbox);
}

void ReportFailedAttach() {
    MyErr(errc::kMicStart);
}

}  // namespace micplugin
