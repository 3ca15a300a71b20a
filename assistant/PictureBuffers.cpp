#include "PictureBuffers.h"

#include <algorithm>

namespace CMIO::DPA::Sample::Server {

PictureBuffers::PictureBuffers(size_t budgetBytes) : mBudget(budgetBytes) {}

PictureBuffers::~PictureBuffers() = default;

size_t PictureBuffers::Limit(uint32_t size) const {
    const size_t byBudget = size ? mBudget / size : kMaxPictures;
    return std::clamp(byBudget, kMinPictures, kMaxPictures);
}

size_t PictureBuffers::RegionCount() const {
    std::lock_guard lock(mMutex);
    return mRegions;
}

std::shared_ptr<Picture> PictureBuffers::Acquire(uint32_t size) {
    VMRegion memory;
    {
        std::lock_guard lock(mMutex);
        if (!TakeMemory(size, memory)) return nullptr;
    }
    auto* picture = new Picture;
    picture->mMemory = std::move(memory);
    picture->mSize = size;
    picture->mPins = 1;
    {
        std::lock_guard lock(mMutex);
        picture->mSerial = mNextSerial++;
        mLive.emplace(picture->mSerial, picture);
    }
    return std::shared_ptr<Picture>(picture, [this](Picture* p) { Recycle(p); });
}

bool PictureBuffers::TakeMemory(uint32_t size, VMRegion& out) {
    if (size != mSize) {
        mRegions -= mFree.size();
        mFree.clear();
        mSize = size;
    }
    // Free memory is taken oldest first, once a few regions take turns: a client keeps showing
    // a picture for a while after its message, and pages it still holds are copied before they
    // are written again.
    if (!mFree.empty() && mRegions < std::min(Limit(size), kRotation) &&
        VMRegion::Allocate(size, out) == KERN_SUCCESS) {
        ++mRegions;
        return true;
    }
    if (!mFree.empty()) {
        out = std::move(mFree.front());
        mFree.erase(mFree.begin());
        return true;
    }
    if (mRegions >= Limit(size) && RevokeOldest(out)) return true;
    if (VMRegion::Allocate(size, out) == KERN_SUCCESS) {
        ++mRegions;
        return true;
    }
    return RevokeOldest(out);
}

bool PictureBuffers::RevokeOldest(VMRegion& out) {
    for (auto& [serial, picture] : mLive) {
        if (picture->mPins != 0 || picture->mSize != mSize) continue;
        out = std::move(picture->mMemory);
        mLive.erase(serial);
        return true;
    }
    return false;
}

// Protection changes outside the lock (one may copy the picture): a pinned picture keeps its
// memory, and only the pump writes.
uint8_t* PictureBuffers::Writable(Picture& picture) {
    {
        std::lock_guard lock(mMutex);
        if (!picture.mPins) return nullptr;
    }
    if (picture.mMemory.Protect(true) != KERN_SUCCESS) return nullptr;
    return static_cast<uint8_t*>(picture.mMemory.Data());
}

void PictureBuffers::Filled(Picture& picture) {
    picture.mMemory.Protect(false);  // if it stays writable, sends copy it instead
}

const uint8_t* PictureBuffers::Pin(Picture& picture) {
    std::lock_guard lock(mMutex);
    if (!picture.mMemory.Data()) return nullptr;
    ++picture.mPins;
    return static_cast<const uint8_t*>(picture.mMemory.Data());
}

void PictureBuffers::Unpin(Picture& picture) {
    std::lock_guard lock(mMutex);
    if (picture.mPins > 0) --picture.mPins;
}

void PictureBuffers::Recycle(Picture* picture) {
    std::unique_ptr<Picture> owned(picture);
    std::lock_guard lock(mMutex);
    if (!picture->mMemory.Data()) return;
    mLive.erase(picture->mSerial);
    if (picture->mSize == mSize && mRegions <= Limit(mSize)) {
        mFree.push_back(std::move(picture->mMemory));
    } else {
        picture->mMemory.Reset();
        --mRegions;
    }
}

}  // namespace CMIO::DPA::Sample::Server
