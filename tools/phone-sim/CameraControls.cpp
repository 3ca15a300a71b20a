/*
 * Keeps the phone's control states under one mutex. Press toggles or sets one control and answers
 * with its reported value. Report lists the reported value of every button id from kExposure to
 * kSwitchCamera. Both read values through ReportedLocked with the mutex held.
 */
#include "CameraControls.h"

#include <algorithm>

#include "protocol/wire/Messages.h"

namespace phonesim {

std::optional<int32_t> CameraControls::Press(int32_t button, int32_t value) {
    std::lock_guard lock(mutex_);
    switch (button) {
        case wire::kExposure:
            exposureLocked_ = !exposureLocked_;
            break;
        case wire::kFlash:
            flashOn_ = !flashOn_;
            break;
        case wire::kFlip:
            flipped_ = !flipped_;
            break;
        case wire::kZoom:
            // Zoom is set, not toggled, and clamped: 150 becomes 100, and -5 becomes 0.
            zoom_ = std::clamp(value, 0, 100);
            break;
        case wire::kSwitchCamera:
            frontCamera_ = !frontCamera_;
            break;
        default:
            // Unknown buttons change nothing and get no answer.
            return std::nullopt;
    }
    return ReportedLocked(button);
}

std::vector<std::pair<int32_t, int32_t>> CameraControls::Report() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<int32_t, int32_t>> all;
    for (int32_t b = wire::kExposure; b <= wire::kSwitchCamera; ++b)
        all.emplace_back(b, ReportedLocked(b));
    return all;
}

bool CameraControls::FrontCamera() const {
    std::lock_guard lock(mutex_);
    return frontCamera_;
}

// Exposure, flash and flip report 1 when on; zoom its level. The switch-camera control reports
// 1 ("a second camera is available") while the selected camera shows in the picture's tint.
int32_t CameraControls::ReportedLocked(int32_t button) const {
    switch (button) {
        case wire::kExposure:
            return exposureLocked_ ? 1 : 0;
        case wire::kFlash:
            return flashOn_ ? 1 : 0;
        case wire::kFlip:
            return flipped_ ? 1 : 0;
        case wire::kZoom:
            return zoom_;
        default:
            // Any other id, kSwitchCamera included, reports 1 whatever frontCamera_ holds.
            return 1;
    }
}

}  // namespace phonesim
