// The factory the audio server calls: no microphone without the desktop application.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "NullAudio.h"

namespace {

// Fixed system paths live under TOVRA_ROOT when it is set (a staged tree), else under "/".
std::string UnderRoot(const char* path) {
    const char* root = std::getenv("TOVRA_ROOT");
    std::string full = root ? root : "";
    while (!full.empty() && full.back() == '/')
        full.pop_back();
    return full + path;
}

bool ApplicationInstalled() {
    if (access(UnderRoot("/Applications/TovraWebcam.app").c_str(), R_OK) == 0) return true;
    // Not allowed to look is not the same as absent.
    return errno == EPERM;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* TovraMic_Create(CFAllocatorRef,
                                                                        CFUUIDRef requestedType) {
    if (!ApplicationInstalled() || !requestedType) return nullptr;
    const CFUUIDBytes type = CFUUIDGetUUIDBytes(requestedType);
    if (std::memcmp(&type, &kAudioServerPlugInTypeUUIDBytes, sizeof type) != 0) return nullptr;
    return micplugin::DriverRef();
}
