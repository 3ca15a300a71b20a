#include "MicEntry.h"
#include "MicHW.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "CMacMic.h"

namespace {

// The process's reader. Every user (input cycle, error report) holds its own copy for the call,
// so the reader goes with the last one, whichever thread that is.
std::atomic<std::shared_ptr<CMacMic>> gReader;

}  // namespace

extern "C" void StartHW() {
    if (gReader.load()) return;
    auto reader = std::make_shared<CMacMic>();
    // Published before attaching, so that a failed attach can still leave its report.
    gReader.store(reader);
    if (reader->Initialize()) return;
    micplugin::ReportFailedAttach();
    gReader.store(nullptr);
}

extern "C" void StopHW() {
    gReader.store(nullptr);
}

extern "C" void FillAudioBuffer(float* out, int frames) {
    if (const std::shared_ptr<CMacMic> reader = gReader.load())
        reader->FillAudioBuffer(out, frames);
    else if (frames > 0)
        std::memset(out, 0, size_t(frames) * 2 * sizeof(float));
}

extern "C" void SetErrorDesc(const char* text) {
    micplugin::LeaveInMailbox(text);
}

namespace micplugin {

void LeaveInMailbox(const char* text) {
    const std::shared_ptr<CMacMic> reader = gReader.load();
    if (reader && reader->Mapped()) reader->SetModuleErrorDesc(text);
}

CMacMic* Reader() {
    return gReader.load().get();
}

}  // namespace micplugin
