// The picture memory of the frame path. Every frame shows a Picture that was filled once and is
// never written again while a frame holds it, so a client always receives exactly the bytes
// filled for that frame, however long its message thread takes to send them.
//
// Memory stays bounded without a copy per client: pictures waiting in queues share a budget
// (64 MiB: 4 pictures at 3840 x 2160, 16 at 1920 x 1080; at least 3 and at most 32). When the pump
// needs a picture and the budget is spent, the oldest picture that no message thread is sending at
// that moment gives up its memory; the frames that showed it are skipped by their clients, as
// frames passed over. Only when every picture is being sent does the pool go beyond the budget, by
// at most one picture per sending thread plus the one being filled, and such extra memory is
// released as soon as it is free again.
//
// A filled picture is made read-only, so the messages of all its clients share its pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/dpa/VMRegion.h"

namespace CMIO::DPA::Sample::Server {

class PictureBuffers;

class Picture {
public:
    uint32_t Size() const { return mSize; }

private:
    friend class PictureBuffers;
    VMRegion mMemory;  // empty once given up
    uint32_t mSize = 0;
    uint64_t mSerial = 0;
    int mPins = 0;
};

class PictureBuffers {
public:
    static constexpr size_t kBudgetBytes = size_t(64) << 20;
    static constexpr size_t kMinPictures = 3;
    static constexpr size_t kMaxPictures = 32;
    static constexpr size_t kRotation = 4;  // regions taking turns before one is reused

    explicit PictureBuffers(size_t budgetBytes = kBudgetBytes);
    ~PictureBuffers();
    PictureBuffers(const PictureBuffers&) = delete;
    PictureBuffers& operator=(const PictureBuffers&) = delete;

    // A picture of `size` bytes to fill, already pinned: write through the answer of Writable,
    // then call Filled and Unpin. Null when no memory can be had at all.
    std::shared_ptr<Picture> Acquire(uint32_t size);
    uint8_t* Writable(Picture& picture);
    // The filled picture turns read-only: every client's message then shares its pages.
    void Filled(Picture& picture);

    // The picture's bytes, held for reading until Unpin; null when the picture gave up its
    // memory (its frames are to be skipped).
    const uint8_t* Pin(Picture& picture);
    void Unpin(Picture& picture);

    // Memory regions in existence (waiting, held or free): for tests and the benchmark.
    size_t RegionCount() const;
    // How many pictures the budget allows for `size`-byte pictures.
    size_t Limit(uint32_t size) const;

private:
    bool TakeMemory(uint32_t size, VMRegion& out);
    bool RevokeOldest(VMRegion& out);
    void Recycle(Picture* picture);

    const size_t mBudget;
    mutable std::mutex mMutex;
    uint32_t mSize = 0;                  // size of the pictures in mFree
    std::vector<VMRegion> mFree;         // memory nobody holds
    std::map<uint64_t, Picture*> mLive;  // pictures with memory, oldest first
    uint64_t mNextSerial = 1;
    size_t mRegions = 0;
};

}  // namespace CMIO::DPA::Sample::Server
