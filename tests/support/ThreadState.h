// Waiting for another thread of this process to block, instead of sleeping and hoping it has.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace tovra::test {

// True once thread `tid` sleeps in the kernel (within `limit`): a thread that is about to wait
// on something not yet there is then waiting for it, however slow the machine.
bool WaitUntilAsleep(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tovra::test
