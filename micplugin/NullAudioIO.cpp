// The driver's IO entries: starting and stopping input, the time line and the input cycle.
#include "DriverState.h"
#include "HostClock.h"
#include "MicHW.h"
#include "NullAudio.h"
#include "ZeroTimeLine.h"

using namespace micplugin;

namespace {

// Both checks are needed, so a valid device ID passed with a foreign driver reference still gets a
// bad-object error.
bool IsOurDevice(const void* driver, AudioObjectID device) {
    return IsOurDriver(driver) && device == kDevice;
}

// Scales the buffer by the input level; the IO thread reads the level without a lock.
void ApplyVolume(float* samples, UInt32 count) {
    // The level is loaded once per call, so every sample in the buffer is scaled by the same
    // factor; a concurrent change takes effect on the next cycle.
    const float volume = State().volume[kInput].load(std::memory_order_relaxed);
    for (UInt32 i = 0; i < count; ++i)
        samples[i] *= volume;
}

// The most frames one cycle may ask for: keeps frames × 2 within an int.
constexpr UInt32 kMaxFrames = 1u << 24;

}  // namespace

extern "C" OSStatus NullAudio_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                      UInt32) {
    if (!IsOurDevice(driver, device)) return kAudioHardwareBadObjectError;
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    // Refusing at the maximum keeps the counter from wrapping to 0, which would start the hardware
    // a second time while clients are still running.
    if (s.ioClients == UINT64_MAX) return kAudioHardwareIllegalOperationError;
    // The post-increment tests the old value, so only the 0 → 1 step starts the hardware and
    // restarts sample time at 0.
    if (s.ioClients++ == 0) {
        StartHW();
        TimeLine().Anchor(HostNow());
    }
    return kAudioHardwareNoError;
}

extern "C" OSStatus NullAudio_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                     UInt32) {
    if (!IsOurDevice(driver, device)) return kAudioHardwareBadObjectError;
    DriverState& s = State();
    std::lock_guard lock(s.mutex);
    // A stop without a matching start is rejected, so the counter never underflows.
    if (s.ioClients == 0) return kAudioHardwareIllegalOperationError;
    // Only the 1 → 0 step stops the hardware; the time line is left as it is and gets re-anchored
    // by the next first start.
    if (--s.ioClients == 0) StopHW();
    return kAudioHardwareNoError;
}

extern "C" OSStatus NullAudio_GetZeroTimeStamp(AudioServerPlugInDriverRef driver,
                                               AudioObjectID device, UInt32, Float64* outSampleTime,
                                               UInt64* outHostTime, UInt64* outSeed) {
    if (!IsOurDevice(driver, device)) return kAudioHardwareBadObjectError;
    if (!outSampleTime || !outHostTime || !outSeed) return kAudioHardwareIllegalOperationError;
    // The current host time is passed to `Get`, which may advance the stamp by one period during
    // this call.
    const ZeroTimeLine::Stamp stamp = TimeLine().Get(HostNow());
    *outSampleTime = stamp.sampleTime;
    *outHostTime = stamp.hostTime;
    *outSeed = stamp.seed;
    return kAudioHardwareNoError;
}

extern "C" OSStatus NullAudio_WillDoIOOperation(AudioServerPlugInDriverRef driver,
                                                AudioObjectID device, UInt32, UInt32 operation,
                                                Boolean* outWillDo, Boolean* outWillDoInPlace) {
    if (!IsOurDevice(driver, device)) return kAudioHardwareBadObjectError;
    // `outWillDo` is true only for reading input and writing the mix, and every operation is done
    // in place on the main buffer.
    if (!outWillDo || !outWillDoInPlace) return kAudioHardwareIllegalOperationError;
    *outWillDo = operation == kAudioServerPlugInIOOperationReadInput ||
                 operation == kAudioServerPlugInIOOperationWriteMix;
    *outWillDoInPlace = true;
    return kAudioHardwareNoError;
}

extern "C" OSStatus NullAudio_BeginIOOperation(AudioServerPlugInDriverRef driver,
                                               AudioObjectID device, UInt32, UInt32, UInt32,
                                               const AudioServerPlugInIOCycleInfo*) {
    return IsOurDevice(driver, device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

extern "C" OSStatus NullAudio_EndIOOperation(AudioServerPlugInDriverRef driver,
                                             AudioObjectID device, UInt32, UInt32, UInt32,
                                             const AudioServerPlugInIOCycleInfo*) {
    return IsOurDevice(driver, device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

extern "C" OSStatus NullAudio_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                            AudioObjectID stream, UInt32, UInt32 operation,
                                            UInt32 frames, const AudioServerPlugInIOCycleInfo*,
                                            void* mainBuffer, void*) {
    // Either stream ID passes this check, but only an input read ever writes data.
    if (!IsOurDevice(driver, device) || (stream != kInputStream && stream != kOutputStream))
        return kAudioHardwareBadObjectError;
    // A mix write, which `WillDoIOOperation` accepts, ends here with success, so any output audio
    // is discarded.
    if (operation != kAudioServerPlugInIOOperationReadInput) return kAudioHardwareNoError;
    // The limit of 2^24 frames keeps `int(frames)` in range and keeps `frames × kChannels` from
    // overflowing when it is computed below.
    if (!mainBuffer || frames > kMaxFrames) return kAudioHardwareIllegalOperationError;
    auto* samples = static_cast<float*>(mainBuffer);
    // The buffer is filled first and scaled afterwards; it holds `kChannels` floats per frame,
    // which is why the scaling covers `frames × kChannels` samples.
    FillAudioBuffer(samples, int(frames));
    ApplyVolume(samples, frames * kChannels);
    return kAudioHardwareNoError;
}
