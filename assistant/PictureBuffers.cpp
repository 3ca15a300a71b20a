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
    if (!mFree.empty()) {
        out = std::move(mFree.back());
        mFree.pop_back();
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

uint8_t* PictureBuffers::Writable(Picture& picture) {
    std::lock_guard lock(mMutex);
    return picture.mPins ? static_cast<uint8_t*>(picture.mMemory.Data()) : nullptr;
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
