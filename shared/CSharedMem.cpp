/*
 * Attaches a process to the shared camera segment and passes video formats, picture slots, audio
 * samples and status flags through it. With TOVRA_SEGMENT_WRITER the instance claims the
 * application role, marks itself running and publishes formats; without it, it prepares the idle
 * animation and saves the offered sizes to user defaults when destroyed. Most methods do nothing
 * until Initialize() has set mSeg. A producer fills an empty picture slot and marks it full; a
 * consumer waits for a full one.
 */
#include "CSharedMem.h"

#include <cstring>

#include "ModuleError.h"
#include "SegmentLock.h"
#include "SegmentName.h"
#include "SlotSignal.h"
#include "common/ClockAndErrors.h"
#include "defaults/UserDefaults.h"

using namespace CamSharedMem;

namespace {

// Pairs a user defaults key with the stream size it enables.
struct DefaultSize {
    const char* key;
    int32_t width;
    int32_t height;
};

// Table order is the order in which enabled sizes are published.
constexpr DefaultSize kDefaultSizes[] = {
    {"Image640x480", 640, 480},
    {"Image1280x720", 1280, 720},
    {"Image1920x1080", 1920, 1080},
    {"Image3840x2160", 3840, 2160},
};

VideoFormat StreamFormat(int32_t width, int32_t height) {
    // Every published format is 30 frames per second YUYV, whatever the source offered.
    return VideoFormat{width, height, 30.0f, kPixelYUYV};
}

// Entries are written before the count, so that a reader never sees a count ahead of its
// entries.
void PublishFormatCount(Segment& seg, uint32_t count) {
    __atomic_store_n(&seg.formatCount, count, __ATOMIC_RELEASE);
}

}  // namespace

CSharedMem::CSharedMem(int tag)
    : mTag(tag), mMap([this](SegmentMapping::Failure f) { ReportMapping(f); }) {}

CSharedMem::~CSharedMem() {
    if (mSeg) {
#ifdef TOVRA_SEGMENT_WRITER
        // Only the instance that claimed the application role clears the running flag, so a second
        // one cannot clear a live application's flag.
        if (mAppRole) StoreFlag(mSeg->appRunning, false);
        CollectModuleError();
#else
        // The other build saves the sizes the segment offers back to user defaults.
        SaveDefaults();
#endif
    }
    mSeg = nullptr;
    mMap.Detach();
}

void CSharedMem::ReportMapping(SegmentMapping::Failure failure) {
    using F = SegmentMapping::Failure;
    switch (failure) {
        case F::Open:
            return MyErr(errc::kSegmentOpen);
        case F::Unlink:
            return MyErr(mSeg ? errc::kSegmentUnlinkOnDetach : errc::kSegmentUnlinkOnCreate);
        case F::Truncate:
            return MyErr(errc::kSegmentTruncate);
        case F::Map:
            return MyErr(errc::kSegmentMap);
        case F::Size:
            return MyErr(errc::kSegmentSize);
        case F::Version:
            return MyErr(errc::kSegmentVersion);
        case F::Stalled:
            return MyErr(errc::kSegmentStalled);
        case F::Mutex:
            return;  // the attach fails; nothing more to say
        case F::Unmap:
            return MyErr(errc::kSegmentUnmap);
        case F::LockBroken:
            return MyErr(errc::kSegmentLockBroken);
        case F::LockTimedOut:
            return MyErr(errc::kSegmentLockTimedOut);
    }
}

bool CSharedMem::Initialize() {
    if (mSeg) return true;
#ifndef TOVRA_SEGMENT_WRITER
    LoadIdleAnimation();  // a failure only leaves the animation empty
    ClearIdleCache();
#endif
    if (!mMap.Attach(SegmentName(), true, [this](Segment& seg) { InitialiseNew(seg); }))
        return false;
    mSeg = mMap.Get();
#ifdef TOVRA_SEGMENT_WRITER
    // Runs once mSeg is set, since it writes the running flags and formats through it.
    MarkAppRunning();
#endif
    // Runs last so that formats loaded from user defaults take precedence; it only fills in what
    // is still empty.
    SeedFormats();
    return true;
}

void CSharedMem::InitialiseNew(Segment& seg) {
    LoadDefaultsInto(seg);
}

#ifdef TOVRA_SEGMENT_WRITER
void CSharedMem::MarkAppRunning() {
    // The role is free although the running flag is set: the application that set it ended
    // without detaching and is still counted. Count it out, once. While a live application holds
    // the role, its flag and its count are its own.
    mAppRole = mMap.ClaimApplication();
    if (mAppRole && LoadFlag(mSeg->appRunning) && mMap.CountAtAttach() >= 2)
        __atomic_fetch_sub(&mSeg->attachCount, 1, __ATOMIC_ACQ_REL);
    StoreFlag(mSeg->appRunning, true);
    StoreFlag(mSeg->mobileConnected, false);
    LoadDefaults();
}

void CSharedMem::CollectModuleError() {
    char text[kModuleErrorSize];
    if (TakeModuleError(*mSeg, text, sizeof text)) ReportErrorDesc(text);
}
#else
void CSharedMem::ClearIdleCache() {
    mIdleWidth = 0;
    mIdleHeight = 0;
    mIdleAppRunning = false;
    mIdleYuyv.assign(kIdleBufferSize, 0);
}
#endif

void CSharedMem::SeedFormats() {
    // With no formats at all, 1280x720 is offered, and a current format of width 0 is taken from
    // the first entry.
    if (FormatCount(*mSeg) == 0) {
        mSeg->formats[0] = StreamFormat(1280, 720);
        PublishFormatCount(*mSeg, 1);
    }
    if (LoadFormat(mSeg->currentFormat).width == 0)
        StoreFormat(mSeg->currentFormat, mSeg->formats[0]);
}

void CSharedMem::LoadDefaults() {
    if (mSeg) LoadDefaultsInto(*mSeg);
}

void CSharedMem::LoadDefaultsInto(Segment& seg) {
    auto store = defaults::UserDefaults::Standard();
    if (!store) return;
    uint32_t n = 0;
    for (const DefaultSize& size : kDefaultSizes)
        if (store->BoolForKey(size.key)) seg.formats[n++] = StreamFormat(size.width, size.height);
    PublishFormatCount(seg, n);
}

void CSharedMem::SaveDefaults() {
    if (!mSeg) return;
    auto store = defaults::UserDefaults::Standard();
    if (!store) return;
    // Each table size found among the segment's formats is saved true and the rest false: a
    // segment offering only 1920x1080 clears the other three keys.
    bool offered[std::size(kDefaultSizes)] = {};
    uint32_t count = FormatCount(*mSeg);
    for (uint32_t i = 0; i < count; ++i) {
        const VideoFormat& f = mSeg->formats[i];
        for (size_t k = 0; k < std::size(kDefaultSizes); ++k)
            if (f.width == kDefaultSizes[k].width && f.height == kDefaultSizes[k].height)
                offered[k] = true;
    }
    for (size_t k = 0; k < std::size(kDefaultSizes); ++k)
        store->SetBool(kDefaultSizes[k].key, offered[k]);
    store->Synchronize();
}

void CSharedMem::SetVideoFormats(std::span<const VideoFormat> formats) {
#ifdef TOVRA_SEGMENT_WRITER
    if (!mSeg) return;
    uint32_t n = 0;
    for (const VideoFormat& f : formats) {
        if (n == kFormatSlots) break;
        mSeg->formats[n++] = StreamFormat(f.width, f.height);
    }
    PublishFormatCount(*mSeg, n);
    // While a reader is attached the current format is the reader's choice.
    bool alone = __atomic_load_n(&mSeg->attachCount, __ATOMIC_ACQUIRE) == 1;
    if (alone && n > 0) StoreFormat(mSeg->currentFormat, mSeg->formats[0]);
    SaveDefaults();
#else
    (void)formats;
#endif
}

const VideoFormat* CSharedMem::GetVideoFormat(unsigned index) const {
    return mSeg && index < FormatCount(*mSeg) ? &mSeg->formats[index] : nullptr;
}

void CSharedMem::SetCurrentVideoFormat(unsigned width, int height) {
    if (mSeg) StoreFormat(mSeg->currentFormat, StreamFormat(int32_t(width), height));
}

VideoFormat CSharedMem::GetCurrentVideoFormat() const {
    return mSeg ? LoadFormat(mSeg->currentFormat) : VideoFormat{};
}

Picture* CSharedMem::GetEmptyBuffer() {
    if (!mSeg) return nullptr;
    // The first empty slot in array order; the caller fills it and hands it back through
    // NewPictureEvent.
    for (Picture& p : mSeg->pictures)
        if (LoadState(p) == kSlotEmpty) return &p;
    return nullptr;
}

void CSharedMem::NewPictureEvent(Picture* picture, float timestamp) {
    if (!picture) return;
    // The timestamp is written before the slot is marked full, so a consumer that sees full finds
    // the time in place.
    picture->timestamp = timestamp;
    StoreState(*picture, kSlotFull);
    WakeSlotWaiters(picture->state);
}

bool CSharedMem::VideoBufferAvailable() const {
    if (!mSeg) return false;
    return LoadState(mSeg->pictures[0]) == kSlotFull || LoadState(mSeg->pictures[1]) == kSlotFull;
}

bool CSharedMem::AwaitVideoBuffer(std::chrono::nanoseconds timeout, std::chrono::nanoseconds look,
                                  const std::atomic<int32_t>* stop) const {
    if (!mSeg) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    CamSharedMem::SlotWake last = CamSharedMem::SlotWake::kOther;
    for (;;) {
        const int32_t first = LoadState(mSeg->pictures[0]), second = LoadState(mSeg->pictures[1]);
        if (first == kSlotFull || second == kSlotFull) {
            // Found by looking, not by a wake-up: this writer does not wake its readers.
            if (last == CamSharedMem::SlotWake::kTimedOut) mWriterWakes = false;
            return true;
        }
        // Stop ends the wait with false even if the deadline is still ahead.
        if (stop && stop->load()) return false;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left.count() <= 0) return false;
        // After a timed-out wait ended in a slot found full, waits shrink to slices of look and
        // the states are polled, e.g. 5 ms slices of a 100 ms timeout, until a wake-up shows the
        // writer wakes.
        const auto slice = mWriterWakes ? left : std::min<std::chrono::nanoseconds>(look, left);
        last = WaitForSlotChange(mSeg->pictures[0].state, first, mSeg->pictures[1].state, second,
                                 slice, stop);
        if (last == CamSharedMem::SlotWake::kWoken) mWriterWakes = true;
    }
}

void CSharedMem::NewAudioData(const int16_t* samples, unsigned length) {
    if (!mSeg || !samples) return;
    // The audio area and its fill count are shared, so both change only under the segment mutex.
    SegmentLock lock(mMap.Mutex());
    if (!lock) {  // dropped; the mutex counts and reports it
#ifdef TOVRA_SEGMENT_WRITER
        // As the segment's owner: a lock left so that nobody can take it is set up again, or
        // the microphone would stay silent for as long as the segment lives.
        mMap.Mutex().Reclaim();
#endif
        return;
    }
    uint32_t fill = mSeg->audioBytes;
    auto* area = reinterpret_cast<uint8_t*>(mSeg->audioSamples);
    // length counts bytes, two per sample; each sample becomes a 4-byte float, -32768 giving -1.0
    // and 16384 giving 0.5, and samples past kAudioMaxBytes are dropped.
    for (unsigned i = 0; i < length / 2 && fill < kAudioMaxBytes; ++i) {
        float v = float(samples[i]) * (1.0f / 32768.0f);
        memcpy(area + fill, &v, sizeof v);
        fill += 4;
    }
    // The fill count is published once, after all samples, while the lock is still held.
    mSeg->audioBytes = fill;
}

void CSharedMem::SetMobileConnected(bool connected) {
    if (mSeg) StoreFlag(mSeg->mobileConnected, connected);
}

void CSharedMem::SetBlankVideo(bool blank) {
    if (mSeg) StoreFlag(mSeg->blankVideo, blank);
}

void CSharedMem::SetModuleErrorDesc(const char* text) {
    if (mSeg) PutModuleError(*mSeg, "mc:", text);
}

bool CSharedMem::IsAppRunning() const {
    return mSeg && LoadFlag(mSeg->appRunning);
}

#ifdef TOVRA_SEGMENT_WRITER
bool CSharedMem::FillVideoBuffer(unsigned char*, unsigned, float*) {
    return false;
}
#endif
