// The factory the audio server calls: no microphone without the desktop application.
#include <sysroot/SystemPath.h>

#include <cstring>

#include "NullAudio.h"

extern "C" __attribute__((visibility("default"))) void* TovraMic_Create(CFAllocatorRef,
                                                                        CFUUIDRef requestedType) {
    if (!tovra::SystemPathPresent("/Applications/TovraWebcam.app") || !requestedType)
        return nullptr;
    const CFUUIDBytes type = CFUUIDGetUUIDBytes(requestedType);
    if (std::memcmp(&type, &kAudioServerPlugInTypeUUIDBytes, sizeof type) != 0) return nullptr;
    return micplugin::DriverRef();
}
