#include "MicEntry.h"
#include "MicHW.h"

#include <atomic>
#include <cstring>

#include "CMacMic.h"

namespace {

// Set and cleared by StartHW / StopHW (outside input cycles), read by every input cycle.
std::atomic<CMacMic*> gReader{nullptr};

}  // namespace

extern "C" void StartHW() {
    if (gReader.load()) return;
    auto* reader = new CMacMic;
    gReader.store(reader);
    if (reader->Initialize()) return;
    micplugin::ReportFailedAttach();
    gReader.store(nullptr);
    delete reader;
}

extern "C" void StopHW() {
    delete gReader.exchange(nullptr);
}

extern "C" void FillAudioBuffer(float* out, int frames) {
    if (CMacMic* reader = gReader.load())
        reader->FillAudioBuffer(out, frames);
    else if (frames > 0)
        std::memset(out, 0, size_t(frames) * 2 * sizeof(float));
}

extern "C" void SetErrorDesc(const char* text) {
    micplugin::LeaveInMailbox(text);
}

namespace micplugin {

void LeaveInMailbox(const char* text) {
    CMacMic* reader = gReader.load();
    if (reader && reader->Mapped()) reader->SetModuleErrorDesc(text);
}

CMacMic* Reader() {
    return gReader.load();
}

}  // namespace micplugin
