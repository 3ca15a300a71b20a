#include "StopEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopEvent::Signal() {
    set_ = true;
    const uint64_t one = 1;
    // Only a counter overflow can fail here, and the descriptor is then readable anyway.
    [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void StopEvent::Reset() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &count, sizeof count);
    set_ = false;
}
