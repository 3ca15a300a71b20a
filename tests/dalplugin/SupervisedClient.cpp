// dalplugin-supervised-client: a camera-using program for the supervision and cycle tests.
//   --rounds N  streams a few frames from the camera, then waits for it to go (the assistant
//               died), N times, each time with the new camera; one JSON line per round.
//   --cycles N  starts and stops the same camera N times, taking at least one frame each time.
// Every wait is bounded; the exit status is 0 only when everything asked for happened.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <CoreMediaIO/CoreMediaIO.h>
#include <CoreMediaIO/TovraHost.h>

namespace {

constexpr double kWaitSeconds = 20;
constexpr int kFramesPerRound = 5;

std::vector<CMIOObjectID> List(CMIOObjectID object, CMIOObjectPropertySelector selector,
                               CMIOObjectPropertyScope scope) {
    CMIOObjectPropertyAddress a{selector, scope, 0};
    std::vector<CMIOObjectID> ids(16);
    UInt32 used = 0;
    if (CMIOObjectGetPropertyData(object, &a, 0, nullptr, UInt32(ids.size() * sizeof(ids[0])),
                                  &used, ids.data()) != 0)
        return {};
    ids.resize(used / sizeof(CMIOObjectID));
    return ids;
}

std::vector<CMIOObjectID> Devices() {
    return List(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices,
                kCMIOObjectPropertyScopeGlobal);
}

// Runs the main run loop (the plug-in's device events) until `done` or the time is up.
template <typename F>
bool RunUntil(F&& done) {
    for (int i = 0; i < int(kWaitSeconds * 100); ++i) {
        if (done()) return true;
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true);
    }
    return done();
}

// Chooses the 1280 x 720 format (the application's picture while no phone is connected).
bool ChooseHd(CMIOStreamID stream) {
    CMIOObjectPropertyAddress a{kCMIOStreamPropertyFormatDescriptions,
                                kCMIOObjectPropertyScopeGlobal, 0};
    CFArrayRef formats = nullptr;
    UInt32 used = 0;
    if (CMIOObjectGetPropertyData(stream, &a, 0, nullptr, sizeof(formats), &used, &formats) != 0)
        return false;
    bool chosen = false;
    for (CFIndex i = 0; i < CFArrayGetCount(formats) && !chosen; ++i) {
        auto f = static_cast<CMFormatDescriptionRef>(CFArrayGetValueAtIndex(formats, i));
        if (CMVideoFormatDescriptionGetDimensions(f).width != 1280) continue;
        CMIOObjectPropertyAddress current{kCMIOStreamPropertyFormatDescription,
                                          kCMIOObjectPropertyScopeGlobal, 0};
        chosen = CMIOObjectSetPropertyData(stream, &current, 0, nullptr, sizeof(f), &f) == 0;
    }
    CFRelease(formats);
    return chosen;
}

// Starts the device's stream, takes `frames` buffers and stops it; the frames taken.
int Stream(CMIODeviceID device, int frames) {
    auto streams = List(device, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput);
    if (streams.empty() || !ChooseHd(streams[0])) return 0;
    CMSimpleQueueRef queue = nullptr;
    auto altered = [](CMIOStreamID, void*, void*) {};
    if (CMIOStreamCopyBufferQueue(streams[0], altered, nullptr, &queue) != 0 || !queue) return 0;
    int taken = 0;
    if (CMIODeviceStartStream(device, streams[0]) == 0) {
        RunUntil([&] {
            while (const void* b = CMSimpleQueueDequeue(queue)) {
                CFRelease(b);
                ++taken;
            }
            return taken >= frames;
        });
        CMIODeviceStopStream(device, streams[0]);
    }
    CFRelease(queue);
    return taken;
}

int Rounds(int rounds) {
    CMIOObjectID previous = kCMIOObjectUnknown;
    for (int round = 0; round < rounds; ++round) {
        CMIODeviceID device = kCMIOObjectUnknown;
        RunUntil([&] {
            auto d = Devices();
            device = d.empty() || d[0] == previous ? kCMIOObjectUnknown : d[0];
            return device != kCMIOObjectUnknown;
        });
        if (device == kCMIOObjectUnknown) return 1;
        const int frames = Stream(device, kFramesPerRound);
        std::printf("{\"round\": %d, \"device\": %u, \"frames\": %d}\n", round, device, frames);
        std::fflush(stdout);
        if (frames < kFramesPerRound) return 1;
        // Every round ends with the camera going away (after the last one, for good).
        if (!RunUntil([&] { return Devices().empty() || Devices()[0] != device; })) return 1;
        previous = device;
    }
    return 0;
}

long Descriptors() {
    long n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

long Mappings() {
    std::ifstream maps("/proc/self/maps");
    long n = 0;
    for (std::string line; std::getline(maps, line);)
        ++n;
    return n;
}

// By the middle everything a cycle needs exists (threads, the Mach layer's bounded cache of
// received regions); the second half must give back what it takes.
int Cycles(int cycles) {
    CMIODeviceID device = kCMIOObjectUnknown;
    RunUntil([&] { return !Devices().empty() && (device = Devices()[0]) != 0; });
    int done = 0;
    long fds = 0;
    [[maybe_unused]] long maps = 0;
    while (device != kCMIOObjectUnknown && done < cycles && Stream(device, 1) >= 1) {
        if (++done == cycles / 2) {
            fds = Descriptors();
            maps = Mappings();
        }
    }
#ifdef __SANITIZE_THREAD__
    // The thread sanitizer keeps mappings of its own for every thread that ever ran.
    const long mappingsAdded = 0;
#else
    const long mappingsAdded = Mappings() - maps;
#endif
    std::printf("{\"cycles\": %d, \"descriptors_added\": %ld, \"mappings_added\": %ld}\n", done,
                Descriptors() - fds, mappingsAdded);
    return done == cycles ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int n = std::atoi(argv[2]);
    int result = 2;
    if (std::strcmp(argv[1], "--rounds") == 0) result = Rounds(n);
    if (std::strcmp(argv[1], "--cycles") == 0) result = Cycles(n);
    tovra::cmio::TeardownPlugIns();
    return result;
}
