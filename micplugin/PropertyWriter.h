// Writes one property value into a caller's buffer, or only measures it when there is no buffer
// (the size query). Values need their whole size; lists are cut to the whole items that fit.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <cstring>
#include <span>

namespace micplugin {

class PropertyWriter {
public:
    // data null: measuring only.
    PropertyWriter(void* data, UInt32 capacity) : mData(data), mCapacity(capacity) {}

    bool Measuring() const { return mData == nullptr; }
    UInt32 Written() const { return mWritten; }
    UInt32 Capacity() const { return mCapacity; }
    void* Data() const { return mData; }

    template <typename T>
    OSStatus Value(const T& value) {
        if (!Fits(sizeof(T))) return kAudioHardwareBadPropertySizeError;
        if (mData) std::memcpy(mData, &value, sizeof(T));
        mWritten = sizeof(T);
        return kAudioHardwareNoError;
    }

    template <typename T>
    OSStatus List(std::span<const T> items) {
        size_t n = items.size();
        if (mData) n = std::min<size_t>(n, mCapacity / sizeof(T));
        if (mData && n > 0) std::memcpy(mData, items.data(), n * sizeof(T));
        mWritten = UInt32(n * sizeof(T));
        return kAudioHardwareNoError;
    }

    // Hands an object the caller is to release (or a constant) to the caller; it is released
    // here when it cannot be handed over. A null object is an error of its own.
    OSStatus Object(CFTypeRef owned, OSStatus ifNull = kAudioHardwareUnspecifiedError) {
        if (!owned) return ifNull;
        const OSStatus status = mData ? Value(owned) : Value(CFTypeRef{});
        if (status != kAudioHardwareNoError || !mData) CFRelease(owned);
        return status;
    }

private:
    bool Fits(size_t size) const { return !mData || mCapacity >= size; }

    void* mData;
    UInt32 mCapacity;
    UInt32 mWritten = 0;
};

}  // namespace micplugin
