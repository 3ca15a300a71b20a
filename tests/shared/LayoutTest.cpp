// The segment's records put every field at its fixed byte offset: written through the records,
// read back from raw bytes at literal offsets (and the other way round).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "shared/CamSharedMem.h"

using namespace CamSharedMem;

namespace {

// Reads a T from any byte offset by copying the bytes, so offsets such as 49862565 that are not a
// multiple of the type's size need no aligned pointer.
template <typename T>
T At(const uint8_t* base, size_t offset) {
    T v;
    memcpy(&v, base + offset, sizeof v);
    return v;
}

// Writes the bytes of v at offset in the same way, regardless of alignment.
template <typename T>
void Put(uint8_t* base, size_t offset, T v) {
    memcpy(base + offset, &v, sizeof v);
}

struct Raw {
    // The 49865088 bytes live on the heap rather than the stack. The trailing () zero-fills them,
    // so every field a test does not set reads as 0, and the checks of untouched fields depend on
    // that.
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[49865088]()};
    Segment& seg() { return *reinterpret_cast<Segment*>(bytes.get()); }
    uint8_t* p() { return bytes.get(); }
};

}  // namespace

TEST(SegmentLayout, SizeIsTheSegmentSize) {
    EXPECT_EQ(sizeof(Segment), 49865088u);
    EXPECT_EQ(sizeof(Picture), 24883264u);
    EXPECT_EQ(sizeof(VideoFormat), 16u);
}

TEST(SegmentLayout, HeaderAndTailFieldsSitAtTheirOffsets) {
    Raw r;
    Segment& s = r.seg();
    s.version = 6;
    s.attachCount = 3;
    s.audioSamples[0] = 0.5f;
    s.audioSamples[23999] = -0.25f;
    s.audioBytes = 47996;
    s.appRunning = 1;
    s.mobileConnected = 2;
    s.blankVideo = 3;
    s.formatCount = 7;
    s.formats[0] = {640, 480, 30.0f, 1};
    s.formats[99] = {3840, -2160, 29.5f, 2};
    s.currentFormat = {1920, 1080, 30.0f, 0};
    s.moduleError[0] = 'm';
    s.moduleError[767] = 'z';

    const uint8_t* p = r.p();
    EXPECT_EQ(At<int32_t>(p, 0), 6);
    EXPECT_EQ(At<int32_t>(p, 4), 3);
    // The audio samples follow the two picture slots: 32 + 2 × 24883264 = 49766560. 24000 floats
    // of 4 bytes then end at 49862560, which is where audioBytes sits.
    EXPECT_EQ(At<float>(p, 49766560), 0.5f);
    EXPECT_EQ(At<float>(p, 49766560 + 4 * 23999), -0.25f);
    EXPECT_EQ(At<uint32_t>(p, 49862560), 47996u);
    EXPECT_EQ(p[49862564], 1);
    EXPECT_EQ(p[49862565], 2);
    EXPECT_EQ(p[49862566], 3);
    EXPECT_EQ(At<uint32_t>(p, 49862568), 7u);
    // The format table holds 16-byte records starting at 49862572; 100 of them end at 49864172,
    // the offset of currentFormat.
    EXPECT_EQ(At<int32_t>(p, 49862572), 640);
    EXPECT_EQ(At<int32_t>(p, 49862572 + 4), 480);
    EXPECT_EQ(At<float>(p, 49862572 + 8), 30.0f);
    EXPECT_EQ(At<int32_t>(p, 49862572 + 12), 1);
    EXPECT_EQ(At<int32_t>(p, 49862572 + 99 * 16), 3840);
    EXPECT_EQ(At<int32_t>(p, 49862572 + 99 * 16 + 4), -2160);
    EXPECT_EQ(At<float>(p, 49862572 + 99 * 16 + 8), 29.5f);
    EXPECT_EQ(At<int32_t>(p, 49862572 + 99 * 16 + 12), 2);
    EXPECT_EQ(At<int32_t>(p, 49864172), 1920);
    EXPECT_EQ(At<int32_t>(p, 49864176), 1080);
    EXPECT_EQ(At<float>(p, 49864180), 30.0f);
    EXPECT_EQ(At<int32_t>(p, 49864184), 0);
    EXPECT_EQ(p[49864320], 'm');
    EXPECT_EQ(p[49865087], 'z');
}

TEST(SegmentLayout, PictureSlotsSitAtTheirOffsets) {
    Raw r;
    Segment& s = r.seg();
    struct Slot {
        int index;
        size_t base;
    };
    // Slot 1 starts one Picture later than slot 0: 32 + 24883264 = 24883296.
    for (Slot slot : {Slot{0, 32}, Slot{1, 24883296}}) {
        Picture& pic = s.pictures[slot.index];
        pic.data[0] = 0xA1;
        pic.data[24883231] = 0xB2;
        pic.size = 1843200u + slot.index;
        pic.timestamp = 4.5f + slot.index;
        pic.state = 1;
        const uint8_t* p = r.p();
        EXPECT_EQ(p[slot.base], 0xA1);
        EXPECT_EQ(p[slot.base + 24883231], 0xB2);
        EXPECT_EQ(At<uint32_t>(p, slot.base + 24883232), 1843200u + slot.index);
        EXPECT_EQ(At<float>(p, slot.base + 24883236), 4.5f + slot.index);
        EXPECT_EQ(At<int32_t>(p, slot.base + 24883240), 1);
    }
}

TEST(SegmentLayout, RawBytesReadBackThroughTheRecords) {
    Raw r;
    uint8_t* p = r.p();
    Put<int32_t>(p, 49864192 - 4 - 16, 1280);      // currentFormat.width
    Put<int32_t>(p, 24883296 + 24883240, 1);       // slot 1 state
    // The accessors clamp what they read: a count of 250 gives the 100 table entries, and a size
    // of 0xFFFFFFFF gives the 24883232 data bytes of a slot.
    Put<uint32_t>(p, 49862568, 250);               // formatCount beyond the table
    Put<uint32_t>(p, 32 + 24883232, 0xFFFFFFFFu);  // slot 0 size beyond its data
    const Segment& s = r.seg();
    EXPECT_EQ(s.currentFormat.width, 1280);
    EXPECT_EQ(LoadState(s.pictures[1]), 1);
    // Slot 0's state was never written, so the zeroed buffer gives 0.
    EXPECT_EQ(LoadState(s.pictures[0]), 0);
    EXPECT_EQ(FormatCount(s), 100u);
    EXPECT_EQ(PictureBytes(s.pictures[0]), 24883232u);
}

TEST(SegmentLayout, MutexFitsItsArea) {
    // The mutex has a 64-byte area at a fixed offset, so the platform's pthread_mutex_t must fit
    // inside it.
    EXPECT_LE(sizeof(pthread_mutex_t), 64u);
    EXPECT_EQ(offsetof(Segment, mutex), 49864192u);
}
