// Byte layout of the shared media segment. Every process that maps the segment (application,
// assistant, microphone plug-in, inspector) uses these records; the offsets are fixed and checked
// below, whatever alignment a compiler would pick.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace CamSharedMem {

inline constexpr int32_t kVersion = 6;
inline constexpr size_t kSegmentSize = 49865088;
inline constexpr size_t kPictureDataSize = 24883232;
inline constexpr uint32_t kFormatSlots = 100;
inline constexpr uint32_t kAudioAreaSamples = 24000;
// The FIFO never holds more than this, although its area is larger.
inline constexpr uint32_t kAudioMaxBytes = 47996;
inline constexpr size_t kModuleErrorSize = 768;

// Pixel format codes.
inline constexpr int32_t kPixelBGR = 0;
inline constexpr int32_t kPixelYUYV = 1;
inline constexpr int32_t kPixelYUV420 = 2;

// Picture slot states.
inline constexpr int32_t kSlotEmpty = 0;
inline constexpr int32_t kSlotFull = 1;

struct VideoFormat {
    int32_t width;
    int32_t height;  // code 0: negative means rows top-down
    float frameRate;
    int32_t pixelFormat;
};

struct Picture {
    uint8_t data[kPictureDataSize];
    uint32_t size;  // valid bytes in data (untrusted: clamp with PictureBytes)
    float timestamp;
    int32_t state;  // kSlotEmpty / kSlotFull; access through LoadState / StoreState
    uint8_t reserved[20];
};

struct Segment {
    int32_t version;
    int32_t attachCount;
    uint8_t reserved0[24];
    Picture pictures[2];
    float audioSamples[kAudioAreaSamples];
    uint32_t audioBytes;
    // Flag bytes; any non-zero value counts as set.
    uint8_t appRunning;
    uint8_t mobileConnected;
    uint8_t blankVideo;
    uint8_t reserved1;
    uint32_t formatCount;  // untrusted: clamp with FormatCount
    VideoFormat formats[kFormatSlots];
    VideoFormat currentFormat;
    uint8_t reserved2[4];
    union {
        pthread_mutex_t mutex;
        uint8_t mutexArea[64];
    };
    uint8_t reserved3[64];
    char moduleError[kModuleErrorSize];
};

static_assert(sizeof(VideoFormat) == 16);
static_assert(offsetof(VideoFormat, width) == 0);
static_assert(offsetof(VideoFormat, height) == 4);
static_assert(offsetof(VideoFormat, frameRate) == 8);
static_assert(offsetof(VideoFormat, pixelFormat) == 12);

static_assert(sizeof(Picture) == 24883264);
static_assert(offsetof(Picture, data) == 0);
static_assert(offsetof(Picture, size) == 24883232);
static_assert(offsetof(Picture, timestamp) == 24883236);
static_assert(offsetof(Picture, state) == 24883240);
static_assert(offsetof(Picture, reserved) == 24883244);

static_assert(sizeof(pthread_mutex_t) <= 64);
static_assert(sizeof(Segment) == kSegmentSize);
static_assert(offsetof(Segment, version) == 0);
static_assert(offsetof(Segment, attachCount) == 4);
static_assert(offsetof(Segment, reserved0) == 8);
static_assert(offsetof(Segment, pictures) == 32);
static_assert(offsetof(Segment, pictures) + sizeof(Picture) == 24883296);
static_assert(offsetof(Segment, audioSamples) == 49766560);
static_assert(sizeof(Segment::audioSamples) == 96000);
static_assert(offsetof(Segment, audioBytes) == 49862560);
static_assert(offsetof(Segment, appRunning) == 49862564);
static_assert(offsetof(Segment, mobileConnected) == 49862565);
static_assert(offsetof(Segment, blankVideo) == 49862566);
static_assert(offsetof(Segment, reserved1) == 49862567);
static_assert(offsetof(Segment, formatCount) == 49862568);
static_assert(offsetof(Segment, formats) == 49862572);
static_assert(sizeof(Segment::formats) == 1600);
static_assert(offsetof(Segment, currentFormat) == 49864172);
static_assert(offsetof(Segment, reserved2) == 49864188);
static_assert(offsetof(Segment, mutex) == 49864192);
static_assert(offsetof(Segment, reserved3) == 49864256);
static_assert(offsetof(Segment, moduleError) == 49864320);

// Shared words that other processes change while we look (GCC/Clang atomic built-ins on the mapped
// words). Plain fields are fine for the data the hand-off protects; these do the handing off.

// A slot's state: the writer stores kSlotFull after the picture data (release); a reader loads it
// (acquire) before copying and stores kSlotEmpty after the copy (release).
inline int32_t LoadState(const Picture& p) {
    return __atomic_load_n(&p.state, __ATOMIC_ACQUIRE);
}
inline void StoreState(Picture& p, int32_t state) {
    __atomic_store_n(&p.state, state, __ATOMIC_RELEASE);
}

inline bool LoadFlag(const uint8_t& flag) {
    return __atomic_load_n(&flag, __ATOMIC_RELAXED) != 0;
}
inline void StoreFlag(uint8_t& flag, bool value) {
    __atomic_store_n(&flag, uint8_t(value ? 1 : 0), __ATOMIC_RELAXED);
}

// The current format is written by one process while others read it. Field by field: a reader
// may see a mix of two formats, which every consumer validates before use anyway.
inline VideoFormat LoadFormat(const VideoFormat& f) {
    VideoFormat out;
    out.width = __atomic_load_n(&f.width, __ATOMIC_RELAXED);
    out.height = __atomic_load_n(&f.height, __ATOMIC_RELAXED);
    __atomic_load(&f.frameRate, &out.frameRate, __ATOMIC_RELAXED);
    out.pixelFormat = __atomic_load_n(&f.pixelFormat, __ATOMIC_RELAXED);
    return out;
}
inline void StoreFormat(VideoFormat& f, const VideoFormat& value) {
    __atomic_store_n(&f.width, value.width, __ATOMIC_RELAXED);
    __atomic_store_n(&f.height, value.height, __ATOMIC_RELAXED);
    float rate = value.frameRate;  // clang takes no pointer to const here
    __atomic_store(&f.frameRate, &rate, __ATOMIC_RELAXED);
    __atomic_store_n(&f.pixelFormat, value.pixelFormat, __ATOMIC_RELAXED);
}

// Valid bytes of a picture, never more than its data area.
inline uint32_t PictureBytes(const Picture& p) {
    uint32_t size = __atomic_load_n(&p.size, __ATOMIC_RELAXED);
    return size < kPictureDataSize ? size : uint32_t(kPictureDataSize);
}

// Valid entries of the format table, never more than its slots.
inline uint32_t FormatCount(const Segment& s) {
    uint32_t n = __atomic_load_n(&s.formatCount, __ATOMIC_ACQUIRE);
    return n < kFormatSlots ? n : kFormatSlots;
}

}  // namespace CamSharedMem
