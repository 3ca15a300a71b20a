#include "SegmentMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace CamSharedMem {

namespace {

// Owner read and write only: every process that maps the segment runs as the same user here.
constexpr mode_t kMode = 0600;
constexpr int kAttempts = 50;      // rounds of 1 ms for races with other attachers
constexpr int kInitWaitMs = 2000;  // how long a creator may take to initialise

void SleepMs(int ms) {
    usleep(useconds_t(ms) * 1000);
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
    mRecreated = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Step step = TryAttach(create, init, attempt);
        if (step == Step::Done) {
            mMutex.Bind(&mSeg->mutex, [this](SegmentMutex::Event e) {
                Report(e == SegmentMutex::Event::Broken ? Failure::LockBroken
                                                        : Failure::LockTimedOut);
            });
            return true;
        }
        if (step == Step::Fail) return false;
        SleepMs(1);
    }
    Report(Failure::Stalled);
    return false;
}

SegmentMapping::Step SegmentMapping::TryAttach(bool create, const Initialiser& init, int attempt) {
    Step step = OpenOrCreate(create);
    if (step == Step::Done) step = CheckSize(attempt);
    if (step != Step::Done) return step;
    if (!MapWhole()) return Step::Fail;
    if (mCreated) return InitialiseNew(init) ? Step::Done : Step::Fail;
    return JoinExisting(attempt);
}

SegmentMapping::Step SegmentMapping::OpenOrCreate(bool create) {
    mCreated = false;
    mFd = shm_open(mName.c_str(), O_RDWR, kMode);
    if (mFd >= 0) return Step::Done;
    if (errno != ENOENT || !create) {
        Report(Failure::Open);
        return Step::Fail;
    }
    mFd = shm_open(mName.c_str(), O_RDWR | O_CREAT | O_EXCL, kMode);
    if (mFd < 0) {
        if (errno == EEXIST) return Step::Retry;  // another first-comer won; open theirs
        Report(Failure::Open);
        if (shm_unlink(mName.c_str()) != 0 && errno != ENOENT) Report(Failure::Unlink);
        return Step::Fail;
    }
    mCreated = true;
    if (ftruncate(mFd, off_t(kSegmentSize)) != 0) {
        Report(Failure::Truncate);
        Release(true);
        return Step::Fail;
    }
    return Step::Done;
}

SegmentMapping::Step SegmentMapping::CheckSize(int attempt) {
    struct stat st {};
    if (fstat(mFd, &st) == 0 && st.st_size == off_t(kSegmentSize)) return Step::Done;
    // Size 0: its creator has not sized it yet.
    bool sizing = !mCreated && st.st_size == 0 && attempt < kAttempts - 1;
    if (!sizing) Report(Failure::Size);
    Release(mCreated);
    return sizing ? Step::Retry : Step::Fail;
}

bool SegmentMapping::MapWhole() {
    void* p = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, mFd, 0);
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

SegmentMapping::Step SegmentMapping::JoinExisting(int attempt) {
    Segment& s = *mSeg;
    int32_t version = 0;
    for (int waited = 0; waited < kInitWaitMs; ++waited) {
        version = __atomic_load_n(&s.version, __ATOMIC_ACQUIRE);
        if (version != 0) break;
        SleepMs(1);
    }
    if (version == 0) {
        // Its creator died half-way: remove the name once so that the next round starts afresh.
        if (mRecreated) Report(Failure::Stalled);
        Release(!mRecreated);
        if (mRecreated) return Step::Fail;
        mRecreated = true;
        return Step::Retry;
    }
    if (version != kVersion) {
        Report(Failure::Version);
        Release(false);
        return Step::Fail;
    }
    int32_t before = __atomic_fetch_add(&s.attachCount, 1, __ATOMIC_ACQ_REL);
    if (before <= 0 && attempt < kAttempts - 1) {
        // Its last user is removing it right now; wait for the name to go and start again.
        __atomic_fetch_sub(&s.attachCount, 1, __ATOMIC_ACQ_REL);
        Release(false);
        return Step::Retry;
    }
    mCountAtAttach = before + 1;
    return Step::Done;
}

void SegmentMapping::Detach() {
    if (mSeg) {
        int32_t before = __atomic_fetch_sub(&mSeg->attachCount, 1, __ATOMIC_ACQ_REL);
        if (before <= 1) Release(true);
    }
    Release(false);
}

// Unmaps, closes, and when asked removes the name, but only while the name still stands for the
// object this process has open: a newer segment of the same name is left alone.
void SegmentMapping::Release(bool removeName) {
    mMutex.Unbind();
    if (removeName && mFd >= 0) {
        struct stat mine {
        }, named{};
        int fd = shm_open(mName.c_str(), O_RDONLY, 0);
        bool same = fd >= 0 && fstat(fd, &named) == 0 && fstat(mFd, &mine) == 0 &&
                    mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
        if (fd >= 0) close(fd);
        if (same && shm_unlink(mName.c_str()) != 0 && errno != ENOENT) Report(Failure::Unlink);
    }
    if (mSeg && munmap(mSeg, kSegmentSize) != 0) Report(Failure::Unmap);
    mSeg = nullptr;
    if (mFd >= 0) close(mFd);
    mFd = -1;
}

}  // namespace CamSharedMem
