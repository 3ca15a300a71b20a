#include "SegmentMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "SegmentName.h"
#include "SegmentPresence.h"

namespace CamSharedMem {

namespace {

constexpr int kAttempts = 50;  // rounds of 1 ms for races with other attachers
constexpr std::chrono::milliseconds kInitWait{2000};  // how long a creator may take
// How long one Attach may wait for others replacing the segment or initialising it.
constexpr std::chrono::milliseconds kAttachWait = 2 * kInitWait;
// How long newcomers that opened a segment being replaced may take to let go of it again.
constexpr std::chrono::milliseconds kStepBackWait{100};

using Clock = ReplacementLock::Clock;

void SleepMs(int ms) {
    usleep(useconds_t(ms) * 1000);
}

// The look only ever errs towards someone; newcomers that opened the segment let go of it as soon
// as they see it held exclusively, so look again until they had time to.
bool OpenedElsewhereAfterAWhile(int fd) {
    const auto until = Clock::now() + kStepBackWait;
    while (OpenedElsewhere(fd)) {
        if (Clock::now() >= until) return true;
        SleepMs(2);
    }
    return false;
}

}  // namespace

SegmentMapping::SegmentMapping(Reporter reporter) : mReporter(std::move(reporter)) {}

SegmentMapping::~SegmentMapping() {
    Detach();
}

void SegmentMapping::Report(Failure f) const {
    if (mReporter) mReporter(f);
}

bool SegmentMapping::Attach(const std::string& name, bool create, const Initialiser& init) {
    if (mSeg) return true;
    mName = name;
    mDeadline = Clock::now() + kAttachWait;
    const bool attached = AttachInRounds(create, init);
    mReplacing.Release();  // attached or given up: the next one may replace it now
    if (!attached) return false;
    mMutex.Bind(&mSeg->mutex, [this](SegmentMutex::Event e) {
        Report(e == SegmentMutex::Event::Broken ? Failure::LockBroken : Failure::LockTimedOut);
    });
    return true;
}

bool SegmentMapping::AttachInRounds(bool create, const Initialiser& init) {
    for (int attempt = 0; attempt < kAttempts && Clock::now() < mDeadline; ++attempt) {
        Step step = TryAttach(create, init, attempt);
        if (step != Step::Retry) return step == Step::Done;
        SleepMs(1);
    }
    Report(Failure::Stalled);
    return false;
}

SegmentMapping::Step SegmentMapping::TryAttach(bool create, const Initialiser& init, int attempt) {
    Step step = OpenOrCreate(create);
    if (step == Step::Done) step = Enter();
    if (step == Step::Done) step = mCreated ? SizeNew() : CheckSize(attempt);
    if (step != Step::Done) return step;
    if (!MapWhole()) return Step::Fail;
    if (mCreated) return InitialiseNew(init) ? Step::Done : Step::Fail;
    return JoinExisting();
}

SegmentMapping::Step SegmentMapping::OpenOrCreate(bool create) {
    mCreated = false;
    mFd.reset(shm_open(mName.c_str(), O_RDWR, kSegmentMode));
    if (mFd) return Step::Done;
    if (errno != ENOENT || !create) {
        Report(Failure::Open);
        return Step::Fail;
    }
    mFd.reset(shm_open(mName.c_str(), O_RDWR | O_CREAT | O_EXCL, kSegmentMode));
    if (!mFd) {
        if (errno == EEXIST) return Step::Retry;  // another first-comer won; open theirs
        Report(Failure::Open);
        if (shm_unlink(mName.c_str()) != 0 && errno != ENOENT) Report(Failure::Unlink);
        return Step::Fail;
    }
    mCreated = true;
    return Step::Done;
}

// Shows this process as attached, then makes sure the name still stands for the object it
// opened: whoever removes or replaces a segment holds it exclusively until the name is gone.
SegmentMapping::Step SegmentMapping::Enter() {
    const bool shown = ShowPresence(mFd.get());
    if (shown && NameIsOurs()) return Step::Done;
    Release(false);
    if (!shown) AwaitReplacer(ReplacementLock::Mode::IfPresent);  // or the last user is leaving
    return Step::Retry;
}

bool SegmentMapping::NameIsOurs() const {
    return NameStandsFor(mName, mFd.get());
}

SegmentMapping::Step SegmentMapping::SizeNew() {
    if (ftruncate(mFd.get(), off_t(kSegmentSize)) == 0) return Step::Done;
    Report(Failure::Truncate);
    Release(true);
    return Step::Fail;
}

SegmentMapping::Step SegmentMapping::CheckSize(int attempt) {
    struct stat st {};
    if (fstat(mFd.get(), &st) == 0 && st.st_size == off_t(kSegmentSize)) return Step::Done;
    // Not our size: left by a creator that died before sizing it, or someone else's object.
    if (ReplaceIfAbandoned()) return Step::Retry;
    // Size 0 while its creator lives: it is about to size it. Others shown as attached to it are
    // newcomers about to let go of it for this process, which holds the replacement lock.
    bool again = (st.st_size == 0 || OthersPresent(mFd.get())) && attempt < kAttempts - 1;
    if (!again) Report(Failure::Size);
    Release(false);
    return again ? Step::Retry : Step::Fail;
}

// Removes the name of a segment that no live process holds (a creator that died half-way
// leaves such a one behind), so that the next round creates it afresh. Of the newcomers finding
// it so, the holder of the replacement lock does it, and keeps the lock until it is attached;
// the others let go of the segment and wait for it. True when this process let go of the segment
// and must start over.
bool SegmentMapping::ReplaceIfAbandoned() {
    if (!mReplacing.Held() &&
        !mReplacing.Take(mName, ReplacementLock::Mode::Create, Clock::time_point{})) {
        Release(false);
        AwaitReplacer(ReplacementLock::Mode::Create);
        return true;
    }
    const int fd = mFd.get();
    if (LeaveAsLast(fd) && !OpenedElsewhereAfterAWhile(fd)) {
        Release(true);
        return true;
    }
    if (ShowPresence(fd)) return false;
    Release(false);  // one not taking the replacement lock (an older build) is replacing it
    return true;
}

// Waits, away from the segment, until the newcomer replacing it is done; then this process holds
// the lock in turn, so it need not wait again should the segment still be unusable.
void SegmentMapping::AwaitReplacer(ReplacementLock::Mode mode) {
    if (!mReplacing.Held()) mReplacing.Take(mName, mode, mDeadline);
}

bool SegmentMapping::MapWhole() {
    void* p = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, mFd.get(), 0);
    if (p == MAP_FAILED) {
        Report(Failure::Map);
        Release(mCreated);
        return false;
    }
    mSeg = static_cast<Segment*>(p);
    return true;
}

bool SegmentMapping::InitialiseNew(const Initialiser& init) {
    // A new object is zero-filled when it is sized, and nobody else touches it before `version`
    // is set, so there is nothing to clear.
    Segment& s = *mSeg;
    if (!SegmentMutex::Initialise(s.mutex)) {
        Report(Failure::Mutex);
        Release(true);
        return false;
    }
    s.attachCount = 1;
    if (init) init(s);
    __atomic_store_n(&s.version, kVersion, __ATOMIC_RELEASE);
    mCountAtAttach = 1;
    return true;
}

SegmentMapping::Step SegmentMapping::JoinExisting() {
    Segment& s = *mSeg;
    const auto deadline = std::chrono::steady_clock::now() + kInitWait;
    int32_t version = 0;
    while ((version = __atomic_load_n(&s.version, __ATOMIC_ACQUIRE)) == 0) {
        // Not initialised yet: its creator is at work, or died half-way.
        if (ReplaceIfAbandoned()) return Step::Retry;
        if (std::chrono::steady_clock::now() >= deadline) {
            Report(Failure::Stalled);  // a live creator that does not finish: left alone
            Release(false);
            return Step::Fail;
        }
        SleepMs(1);
    }
    if (version != kVersion) {
        Report(Failure::Version);
        Release(false);
        return Step::Fail;
    }
    mCountAtAttach = __atomic_fetch_add(&s.attachCount, 1, __ATOMIC_ACQ_REL) + 1;
    return Step::Done;
}

bool SegmentMapping::ClaimApplication() {
    return mSeg && ClaimRole(mFd.get(), kApplicationLockByte);
}

void SegmentMapping::Detach() {
    if (mSeg) {
        __atomic_fetch_sub(&mSeg->attachCount, 1, __ATOMIC_ACQ_REL);
        // The last live attacher removes the name, whatever the count says: a process that died
        // attached never counted itself out, and one that is alive must keep its segment named.
        Release(LeaveAsLast(mFd.get()));
    }
    Release(false);
}

// Unmaps, closes, and when asked removes the name, but only while the name still stands for the
// object this process has open: a newer segment of the same name is left alone.
void SegmentMapping::Release(bool removeName) {
    mMutex.Unbind();
    if (removeName && mFd && NameIsOurs() && shm_unlink(mName.c_str()) != 0 && errno != ENOENT)
        Report(Failure::Unlink);
    if (mSeg && munmap(mSeg, kSegmentSize) != 0) Report(Failure::Unmap);
    mSeg = nullptr;
    if (mFd) DropHolds(mFd.get());  // a forked child sharing the descriptor must not keep them
    mFd.reset();
}

}  // namespace CamSharedMem
