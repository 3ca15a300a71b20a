/*
 * A run-loop source either performs its context callback after being signalled or calls a readable
 * callback for a descriptor. Loops register themselves through Attach and Detach. Signal sets a
 * flag and wakes every attached loop, which then calls PerformIfSignalled. Invalidate takes effect
 * once and removes the source from each loop.
 */
#include "RunLoopSource.h"

#include "RunLoop.h"

#include <algorithm>

namespace tovra::cf {

RunLoopSource::RunLoopSource(CFIndex order, const CFRunLoopSourceContext& context)
    : Object(StaticTypeID()), order_(order), context_(context) {
    // Whatever retain returns replaces info, so perform and the destructor's release both see the
    // retained value.
    if (context_.retain != nullptr)
        context_.info = const_cast<void*>(context_.retain(context_.info));
}

RunLoopSource::RunLoopSource(CFIndex order, int fd, std::function<void()> on_readable)
    : Object(StaticTypeID()), order_(order), fd_(fd), on_readable_(std::move(on_readable)) {}

RunLoopSource::~RunLoopSource() {
    if (context_.release != nullptr) context_.release(context_.info);
}

CFTypeID RunLoopSource::StaticTypeID() {
    static const CFTypeID id = RegisterType("CFRunLoopSource");
    return id;
}

void RunLoopSource::Invalidate() {
    // The exchange lets only the first call go on; later calls return at once.
    if (!valid_.exchange(false)) return;
    std::vector<RunLoop*> loops;
    {
        std::lock_guard guard(loops_lock_);
        // The copy lets each loop's Remove run without loops_lock_ held.
        loops = loops_;
    }
    Retain();  // removal may drop the last reference the loops held
    for (auto* loop : loops)
        loop->Remove(this);
    Release();
}

void RunLoopSource::Signal() {
    if (!Valid()) return;
    // The flag is set before any loop is woken, so a woken loop finds it set.
    signalled_.store(true);
    std::lock_guard guard(loops_lock_);
    for (auto* loop : loops_)
        loop->WakeUp();
}

bool RunLoopSource::PerformIfSignalled() {
    // Clearing with exchange folds several Signal calls made before one perform into a single
    // perform.
    if (!Valid() || !signalled_.exchange(false)) return false;
    if (context_.perform != nullptr) context_.perform(context_.info);
    return true;
}

void RunLoopSource::Readable() {
    if (Valid() && on_readable_) on_readable_();
}

void RunLoopSource::Attach(RunLoop* loop) {
    std::lock_guard guard(loops_lock_);
    loops_.push_back(loop);
}

void RunLoopSource::Detach(RunLoop* loop) {
    std::lock_guard guard(loops_lock_);
    loops_.erase(std::remove(loops_.begin(), loops_.end(), loop), loops_.end());
}

}  // namespace tovra::cf
