// Picture reading of the reader build: the next picture from the application, the idle picture
// while no phone streams, or black when the user asked for blank video.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "CGif.h"
#include "CSharedMem.h"
#include "IdlePicture.h"
#include "LazyCat.h"
#include "common/ClockAndErrors.h"

using namespace CamSharedMem;

void CSharedMem::LoadIdleAnimation() {
    mAnim.clear();
    mAnimWidth = mAnimHeight = 0;
    CGif gif;
    if (!gif.Open(lazy_cat, lazy_cat_size)) return;
    std::vector<uint8_t> frame(size_t(gif.width) * size_t(gif.height) * 4);
    while (gif.GetFrame(frame.data(), frame.size()))
        mAnim.push_back(LazyImg{frame, uint32_t(gif.elapsed)});
    if (!mAnim.empty()) {
        mAnimWidth = gif.width;
        mAnimHeight = gif.height;
    }
}

void CSharedMem::UpdateIdleImg() {
    VideoFormat f = LoadFormat(mSeg->currentFormat);
    bool running = LoadFlag(mSeg->appRunning);
    if (f.width == mIdleWidth && f.height == mIdleHeight && running == mIdleAppRunning) return;
    mIdleWidth = f.width;
    mIdleHeight = f.height;
    mIdleAppRunning = running;
    if (!IdlePicture::Fits(f.width, f.height)) return;  // the idle branch sends black then
    if (mIdleYuyv.size() < IdlePicture::kMaxBytes) mIdleYuyv.assign(IdlePicture::kMaxBytes, 0);
    if (!IdlePicture::DrawStatic(f.width, f.height, running, mIdleYuyv.data(), mIdleYuyv.size()))
        IdlePicture::FillBlack(mIdleYuyv.data(), size_t(f.width) * size_t(f.height) * 2);
}

// The full slot to deliver, the older when both are full, waiting up to kPictureWait for one,
// so that the frame pump keeps its cadence (repeating its last picture) while the phone stalls.
// The writer wakes the wait when it hands a slot over; a writer of an older build does not, and
// is seen within kLook.
Picture* CSharedMem::AwaitFullSlot() {
    constexpr auto kPictureWait = std::chrono::milliseconds(100);
    constexpr auto kLook = std::chrono::milliseconds(1);
    Picture& p0 = mSeg->pictures[0];
    Picture& p1 = mSeg->pictures[1];
    if (!AwaitVideoBuffer(kPictureWait, kLook)) return nullptr;
    if (LoadState(p0) != kSlotFull) return &p1;
    return LoadState(p1) == kSlotFull && p1.timestamp < p0.timestamp ? &p1 : &p0;
}

bool CSharedMem::FillVideoBuffer(unsigned char* dst, unsigned len, float* timestamp) {
    if (!mSeg) return false;
    if (!dst) len = 0;
    bool blank = LoadFlag(mSeg->blankVideo);
    bool phone = LoadFlag(mSeg->mobileConnected);
    bool app = LoadFlag(mSeg->appRunning);

    if (blank && !phone) {
        IdlePicture::FillBlack(dst, len);
        return true;
    }

    if (!app || !phone) {
        UpdateIdleImg();
        // The size the cache was drawn for, not a format another process may have changed since.
        int w = mIdleWidth, h = mIdleHeight;
        if (!IdlePicture::Fits(w, h)) {
            IdlePicture::FillBlack(dst, len);
            return true;
        }
        if (len)
            std::memcpy(dst, mIdleYuyv.data(), std::min<size_t>(len, size_t(w) * size_t(h) * 2));
        if (!mAnim.empty()) {
            auto t = static_cast<uint32_t>(static_cast<uint64_t>(GetTime() * 1000.0));
            const LazyImg& frame = mAnim[IdlePicture::FrameAt(mAnim, t)];
            IdlePicture::DrawAnimation(frame.rgba.data(), mAnimWidth, mAnimHeight, w, h, dst, len);
        }
        return true;
    }

    // A phone streams: the older of the full slots.
    Picture* slot = AwaitFullSlot();
    if (!slot) return false;

    if (len) std::memcpy(dst, slot->data, std::min<size_t>(len, PictureBytes(*slot)));
    if (timestamp) *timestamp = slot->timestamp;
    StoreState(*slot, kSlotEmpty);
    return true;
}
