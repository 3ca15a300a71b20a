// The volume controls' scalar and decibel forms: dB = scalar² × 102 − 96 over −96 … +6 dB.
#pragma once

#include <algorithm>
#include <cmath>

namespace micplugin {

inline constexpr float kMinDb = -96.0f;
inline constexpr float kMaxDb = 6.0f;

// NaN counts as the lowest value: a level must never be left undefined.
inline float ClampScalar(float scalar) {
    return std::isnan(scalar) ? 0.0f : std::clamp(scalar, 0.0f, 1.0f);
}
inline float ClampDb(float db) {
    return std::isnan(db) ? kMinDb : std::clamp(db, kMinDb, kMaxDb);
}
inline float ScalarToDb(float scalar) {
    const float s = ClampScalar(scalar);
    return s * s * (kMaxDb - kMinDb) + kMinDb;
}
inline float DbToScalar(float db) {
    return std::sqrt((ClampDb(db) - kMinDb) / (kMaxDb - kMinDb));
}

}  // namespace micplugin
