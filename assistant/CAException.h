// The failure the assistant's operations throw: a 32-bit status ('who?', '!siz', a Mach code or
// -1) that becomes the result of the request at the message boundary, or the exit status when
// it escapes start-up.
#pragma once

#include <cstdint>
#include <exception>

namespace CMIO::DPA::Sample::Server {

class CAException : public std::exception {
public:
    explicit CAException(int32_t status) : mStatus(status) {}
    int32_t GetError() const noexcept { return mStatus; }
    const char* what() const noexcept override { return "CAException"; }

private:
    int32_t mStatus;
};

// Throws CAException(status) unless status is 0.
inline void ThrowIfError(int32_t status) {
    if (status != 0) throw CAException(status);
}

}  // namespace CMIO::DPA::Sample::Server
