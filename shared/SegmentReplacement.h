// Which of the newcomers that find a segment abandoned replaces it. Without it each sees the
// others holding the segment open, steps back, opens it again a moment later and is seen in turn,
// and that can go on until they all give up. The holder of this lock replaces the segment; the
// others let go of the segment and wait here, away from it, so the holder's look for other users
// finds nobody but processes that really use it.
//
// An open-file-description lock (dropped by the kernel when its holder dies) on an empty
// shared-memory object named after the segment with kReplacementSuffix appended, a character no
// segment name has. The holder removes that name as it lets go, so nothing is left behind; a
// taker therefore checks that the name still stands for the object it locked.
#pragma once

#include <chrono>
#include <string>

#include "posix/UniqueFd.h"

namespace CamSharedMem {

inline constexpr const char* kReplacementSuffix = "~replacing";

class ReplacementLock {
public:
    using Clock = std::chrono::steady_clock;
    enum class Mode {
        Create,     // make the lock when there is none
        IfPresent,  // only wait for a replacement under way; none when there is no lock
    };

    ReplacementLock() = default;
    ~ReplacementLock() { Release(); }
    ReplacementLock(const ReplacementLock&) = delete;
    ReplacementLock& operator=(const ReplacementLock&) = delete;

    // Takes the lock for `segment`, waiting until `deadline` (a deadline passed: one try) while
    // another process holds it. False only when it stayed held. True without Held() when there
    // is none (IfPresent) or none can be made: the caller goes on as it would without one.
    bool Take(const std::string& segment, Mode mode, Clock::time_point deadline);
    bool Held() const { return mFd.valid(); }
    // Removes the name and lets go.
    void Release();

private:
    enum class Wait { Held, Busy, Unusable };
    static Wait LockBefore(int fd, Clock::time_point deadline);

    std::string mName;
    posix::UniqueFd mFd;
};

}  // namespace CamSharedMem
