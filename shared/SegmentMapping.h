// One process's mapping of the shared media segment and the rules every attacher follows:
// open or create, count itself in, and remove the name when it is the last to leave.
//
// Creation is exclusive (O_CREAT | O_EXCL), so of several first-comers exactly one initialises;
// it publishes `version` last, and the others wait for it. The count is updated atomically.
// Who is alive is told by kernel-held locks (SegmentPresence.h), not by the count: the last live
// attacher removes the name, and a segment left unsized or uninitialised by a creator that died
// is replaced, by one newcomer at a time (SegmentReplacement.h). A segment of another version, or
// of a foreign size that a live process holds, is refused without touching it. Every wait is
// bounded: Attach gives up (Stalled) within a few seconds.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "CamSharedMem.h"
#include "SegmentMutex.h"
#include "SegmentReplacement.h"
#include "posix/UniqueFd.h"

namespace CamSharedMem {

class SegmentMapping {
public:
    // What failed; the owner turns it into its own error report.
    enum class Failure {
        Open,          // shm_open (open and create) failed
        Unlink,        // removing the name failed
        Truncate,      // sizing a new segment failed
        Map,           // mmap failed
        Size,          // the existing segment has another size
        Version,       // the existing segment carries another layout version
        Stalled,       // the creator never finished initialising
        Mutex,         // the process-shared mutex could not be set up
        Unmap,         // munmap failed
        LockBroken,    // the segment's mutex is in a state no attacher leaves it in
        LockTimedOut,  // another process held the mutex too long; that work was dropped
    };
    using Reporter = std::function<void(Failure)>;
    // Runs in the creating process before anyone else may use the segment; the mapping is
    // zero, the mutex ready, the attach count 1 and `version` not yet set.
    using Initialiser = std::function<void(Segment&)>;

    explicit SegmentMapping(Reporter reporter = {});
    ~SegmentMapping();  // Detach
    SegmentMapping(const SegmentMapping&) = delete;
    SegmentMapping& operator=(const SegmentMapping&) = delete;

    // Opens `name`, or creates it when create is true and it does not exist; maps it and counts
    // this process in. False (with a report) when the segment cannot be used.
    bool Attach(const std::string& name, bool create, const Initialiser& init = {});
    // Counts this process out, removes the name when no other attacher is alive, unmaps and
    // closes.
    void Detach();
    // Takes the application's role for as long as this mapping lives; false while another live
    // process has it.
    bool ClaimApplication();

    Segment* Get() const { return mSeg; }
    bool Mapped() const { return mSeg != nullptr; }
    bool Created() const { return mCreated; }
    // The attach count right after this process counted itself in.
    int32_t CountAtAttach() const { return mCountAtAttach; }
    const std::string& Name() const { return mName; }

    // The segment's mutex (guards the audio FIFO); take it with SegmentLock. Its problems are
    // reported once each per attach as LockBroken / LockTimedOut.
    SegmentMutex& Mutex() { return mMutex; }

private:
    enum class Step { Done, Retry, Fail };
    bool AttachInRounds(bool create, const Initialiser& init);
    Step TryAttach(bool create, const Initialiser& init, int attempt);
    Step OpenOrCreate(bool create);
    Step Enter();
    bool NameIsOurs() const;
    Step SizeNew();
    Step CheckSize(int attempt);
    bool ReplaceIfAbandoned();
    void AwaitReplacer(ReplacementLock::Mode mode);
    bool MapWhole();
    bool InitialiseNew(const Initialiser& init);
    Step JoinExisting();
    void Release(bool removeName);
    void Report(Failure f) const;

    Reporter mReporter;
    SegmentMutex mMutex;
    std::string mName;
    posix::UniqueFd mFd;
    Segment* mSeg = nullptr;
    bool mCreated = false;
    int32_t mCountAtAttach = 0;
    // Held from when this process takes on replacing the segment until Attach returns.
    ReplacementLock mReplacing;
    ReplacementLock::Clock::time_point mDeadline;  // of the running Attach
};

}  // namespace CamSharedMem
