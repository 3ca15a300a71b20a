// The simulated camera's controls: what a button press changes and what state the phone reports.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace phonesim {

class CameraControls {
public:
    // Applies a request (toggle for buttons 1, 2, 3 and 5, the level for zoom); returns the
    // value to report, or nullopt for an unknown button.
    std::optional<int32_t> Press(int32_t button, int32_t value);

    // (button, reported value) for every control, in button order.
    std::vector<std::pair<int32_t, int32_t>> Report() const;

    bool FrontCamera() const;

private:
    int32_t ReportedLocked(int32_t button) const;

    mutable std::mutex mutex_;
    bool exposureLocked_ = false;
    bool flashOn_ = false;
    bool flipped_ = false;
    int32_t zoom_ = 0;
    bool frontCamera_ = false;
};

}  // namespace phonesim
