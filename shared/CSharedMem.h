// One process's view of the shared media segment. Built twice from one source:
// - the writer build (TOVRA_SEGMENT_WRITER defined; target tovra_segment_writer) for the
//   application: its attach marks the application as running, its detach collects the readers'
//   error text;
// - the reader build (target tovra_segment_reader) for the assistant: it reads pictures and
//   draws the idle picture when none come.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "CamSharedMem.h"
#include "SegmentMapping.h"

class CSharedMem {
public:
    explicit CSharedMem(int tag);
    ~CSharedMem();
    CSharedMem(const CSharedMem&) = delete;
    CSharedMem& operator=(const CSharedMem&) = delete;

    // Attaches to the segment (opening or creating it). True when it is mapped and usable. After
    // false every operation is harmless: queries answer "nothing", setters do nothing.
    bool Initialize();

    // The format table from / into this program's stored defaults.
    void LoadDefaults();
    void SaveDefaults();

    // The segment's process-shared mutex; it guards the audio FIFO only. Take it with
    // CamSharedMem::SegmentLock; without a mapping no lock is ever held.
    CamSharedMem::SegmentMutex& Mutex() { return mMap.Mutex(); }

    // Writer only (does nothing in the reader build): replaces the format table.
    void SetVideoFormats(std::span<const CamSharedMem::VideoFormat> formats);
    // Entry `index` of the format table, or null when index is not below the entry count.
    const CamSharedMem::VideoFormat* GetVideoFormat(unsigned index) const;
    void SetCurrentVideoFormat(unsigned width, int height);
    CamSharedMem::VideoFormat GetCurrentVideoFormat() const;

    // A picture slot the writer may fill, or null when both wait for the reader.
    CamSharedMem::Picture* GetEmptyBuffer();
    // Publishes a filled slot: its timestamp, then its state.
    void NewPictureEvent(CamSharedMem::Picture* picture, float timestamp);
    // True when a full slot waits for the reader.
    bool VideoBufferAvailable() const;
    // Sleeps until a slot is full (true), TIMEOUT passes or *STOP becomes non-zero (false; wake
    // it with CamSharedMem::WakeStopWaiter). False at once without a mapping. A writer that
    // wakes its readers (NewPictureEvent) is slept on; one that does not, an older build, is
    // looked for every LOOK.
    bool AwaitVideoBuffer(std::chrono::nanoseconds timeout, std::chrono::nanoseconds look,
                          const std::atomic<int32_t>* stop = nullptr) const;

    // Appends 16-bit mono samples (length in bytes) to the audio FIFO as float; drops what does
    // not fit, and everything when the mutex cannot be had within a few milliseconds (another
    // process holds it, stopped or broken): the caller's thread never waits longer.
    void NewAudioData(const int16_t* samples, unsigned length);

    void SetMobileConnected(bool connected);  // nothing when not mapped
    void SetBlankVideo(bool blank);           // nothing when not mapped

    // Leaves "mc:" + text for the application unless a text already waits.
    void SetModuleErrorDesc(const char* text);

    // Reader: the next picture, the idle picture or black into dst (len bytes, sized for the
    // current format in YUYV). Writer: false, touches nothing.
    bool FillVideoBuffer(unsigned char* dst, unsigned len, float* timestamp);

    // The mapping (null when not mapped); the assistant reads `appRunning` through it.
    CamSharedMem::Segment* GetSegment() const { return mSeg; }
    bool IsAppRunning() const;

#ifndef TOVRA_SEGMENT_WRITER
    // One frame of the idle animation: composed RGBA pixels and its end time in ms counted
    // from the start of the animation.
    struct LazyImg {
        std::vector<uint8_t> rgba;
        uint32_t endMs = 0;
    };
#endif

private:
    void InitialiseNew(CamSharedMem::Segment& seg);
    void SeedFormats();
    static void LoadDefaultsInto(CamSharedMem::Segment& seg);
    void ReportMapping(CamSharedMem::SegmentMapping::Failure failure);
#ifdef TOVRA_SEGMENT_WRITER
    void MarkAppRunning();
    void CollectModuleError();
#else
    // Reader picture path and idle picture; defined with FillVideoBuffer.
    void LoadIdleAnimation();
    void UpdateIdleImg();
    void ClearIdleCache();
    CamSharedMem::Picture* AwaitFullSlot();
#endif

    int mTag;
    CamSharedMem::SegmentMapping mMap;
    CamSharedMem::Segment* mSeg = nullptr;  // == mMap.Get(); null when not mapped
    // Whether the last picture seen after a wait came with a wake-up.
    mutable std::atomic<bool> mWriterWakes{false};
#ifdef TOVRA_SEGMENT_WRITER
    bool mAppRole = false;  // this process holds the application's role in the segment
#endif

#ifndef TOVRA_SEGMENT_WRITER
    // Idle animation.
    int mAnimWidth = 0;
    int mAnimHeight = 0;
    std::vector<LazyImg> mAnim;
    // Idle picture cache: the static picture in YUYV (stride width * 2) for the format and
    // application state it was drawn for.
    static constexpr size_t kIdleBufferSize = 3840 * 2160 * 2;
    int mIdleWidth = 0;
    int mIdleHeight = 0;
    bool mIdleAppRunning = false;
    std::vector<uint8_t> mIdleYuyv;
#endif
};
