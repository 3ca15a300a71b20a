// The failure the plug-in's operations throw: a 32-bit status (a camera-framework code such as
// '!siz', a Mach code or -1) that becomes the result of the interface call at its boundary.
#pragma once

#include <cstdint>
#include <exception>

namespace CMIO::DP::Sample {

class StatusError : public std::exception {
public:
    explicit StatusError(int32_t status) : mStatus(status) {}
    int32_t GetError() const noexcept { return mStatus; }
    const char* what() const noexcept override { return "plug-in status"; }

private:
    int32_t mStatus;
};

[[noreturn]] inline void ThrowStatus(int32_t status) {
    throw StatusError(status);
}

inline void ThrowIfError(int32_t status) {
    if (status != 0) ThrowStatus(status);
}

}  // namespace CMIO::DP::Sample
