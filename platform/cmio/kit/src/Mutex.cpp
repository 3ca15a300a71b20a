/*
 * Lock returns false without blocking when the caller already owns the mutex, so only the
 * outermost taker unlocks.
 */
#include <CMIO_Mutex.h>

namespace CMIO {

bool Mutex::Lock() {
    if (IsOwnedByCurrentThread()) return false;
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
    return true;
}

void Mutex::Unlock() {
    owner_.store(std::thread::id{});
    mutex_.unlock();
}

}  // namespace CMIO
