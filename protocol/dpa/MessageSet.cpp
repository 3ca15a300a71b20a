/*
 * Derives picture sizes and byte counts from frame types, and reads registry paths without going
 * past their field.
 */
#include "MessageSet.h"

#include <cstring>

namespace CMIO::DPA::Sample {

FrameSize FrameSizeOf(FrameType type) {
    switch (type) {
        // Types 1–6 and 7–12 share sizes pairwise, and only type 0 is 640×480.
        case 0:
            return {640, 480};
        case 1:
        case 7:
            return {720, 480};
        case 2:
        case 8:
            return {720, 486};
        case 3:
        case 9:
            return {720, 576};
        case 4:
        case 10:
            return {1280, 720};
        case 5:
        case 11:
            return {1920, 1080};
        case 6:
        case 12:
            return {3840, 2160};
        default:
            return {0, 0};
    }
}

std::string_view RegistryPathOf(const DeviceState& state) {
    // An unterminated path yields all 512 bytes.
    return {state.registryPath, strnlen(state.registryPath, sizeof(state.registryPath))};
}

uint32_t FrameBytesOf(FrameType type) {
    FrameSize s = FrameSizeOf(type);
    // Type 6 gives 3840 × 2160 × 2 = 16588800 bytes, which fits in uint32.
    return s.width * s.height * 2;
}

}  // namespace CMIO::DPA::Sample
