/*
 * Registers fork handlers: before fork they take the space mutex, the region lock and the pool
 * lock in that order, and the parent releases them in reverse.
 */
#include "ForkGuard.h"

#include <pthread.h>

#include <mutex>

#include "RegionPool.h"
#include "Space.h"
#include "VmRegions.h"

namespace tovra::mach {

namespace {

void Prepare() {
    Space::Get().Mutex().lock();
    VmRegions::Get().LockForFork();
    RegionPool::Get().LockForFork();
}

void Parent() {
    RegionPool::Get().UnlockAfterFork();
    VmRegions::Get().UnlockAfterFork();
    Space::Get().Mutex().unlock();
}

void Child() {
    RegionPool::Get().ResetInChild();
    VmRegions::Get().ResetInChild();
    Space& s = Space::Get();
    // Names are forgotten before the mutex is released, so no thread in the child sees the
    // parent's rights.
    s.ForgetAllInChild();
    s.Mutex().unlock();
    ForgetReplyPortsInChild();
}

}  // namespace

void InstallForkGuard() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(Prepare, Parent, Child); });
}

}  // namespace tovra::mach
