// The attach rules every process follows, the segment name setting and the error mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "SegmentTestEnv.h"
#include "shared/ModuleError.h"
#include "shared/SegmentMapping.h"
#include "shared/SegmentName.h"
#include "shared/SegmentReplacement.h"

using namespace CamSharedMem;
using segtest::Gate;
using segtest::InChild;
using segtest::RawView;

namespace {

// SegmentTest supplies the `name` and NameExists() used below.
class Mapping : public segtest::SegmentTest {};

bool ShmExists(const std::string& shmName) {
    // Opens read-only and closes at once; this is used for the replacement lock's name, which
    // NameExists does not cover.
    int fd = shm_open(shmName.c_str(), O_RDONLY, 0);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// Failures reported through the callback given to SegmentMapping; global across tests, so each
// user clears it first.
std::vector<SegmentMapping::Failure> gFailures;
void Record(SegmentMapping::Failure f) {
    gFailures.push_back(f);
}

}  // namespace

namespace {

// Processes that attach together, say so through `attached`, and detach together once `leave`
// opens. Each exits with 2 when it could not attach, 10 when it created the segment, else 0.
std::vector<pid_t> StartAttachers(const std::string& name, int count, Gate& go, Gate& attached,
                                  Gate& leave, const SegmentMapping::Initialiser& init = {}) {
    // Every child blocks on `go` until the parent has forked them all, so their Attach calls race.
    // The exit code is taken before Detach, so 10 reflects who created at attach time.
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            go.Wait();
            SegmentMapping map;
            bool ok = map.Attach(name, true, init);
            attached.Open();
            leave.Wait();
            int code = !ok ? 2 : map.Created() ? 10 : 0;
            map.Detach();
            _exit(code);
        }
        children.push_back(pid);
    }
    go.Open(count);
    return children;
}

// Exit codes of the children, -1 for one that did not exit normally.
std::vector<int> ExitCodes(const std::vector<pid_t>& children) {
    // Waits for the children in order; each wait blocks until that child ends.
    std::vector<int> codes;
    for (pid_t pid : children) {
        int status = 0;
        bool exited = waitpid(pid, &status, 0) == pid && WIFEXITED(status);
        codes.push_back(exited ? WEXITSTATUS(status) : -1);
    }
    return codes;
}

}  // namespace

TEST_F(Mapping, ExclusiveCreationHasExactlyOneInitialiser) {
    // Eight attachers race with an initialiser that counts its runs and sleeps 20 ms, which gives
    // the others time to see a half-built segment. While all are attached there must be one run, a
    // count of 8 and version 6. Afterwards exactly one child exits with 10, and the name is gone.
    constexpr int kProcesses = 8;
    Gate go, attached, leave;
    auto children = StartAttachers(name, kProcesses, go, attached, leave, [](Segment& s) {
        s.reserved3[0]++;  // counts initialisations
        usleep(20000);     // a slow creator: the others must wait for it
    });
    for (int i = 0; i < kProcesses; ++i)
        ASSERT_TRUE(attached.Wait());
    {
        // Scoped so the view is dropped before the children are told to leave.
        RawView view(name);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->attachCount, kProcesses);
        EXPECT_EQ(view->reserved3[0], 1);
        EXPECT_EQ(view->version, 6);
    }
    leave.Open(kProcesses);
    auto codes = ExitCodes(children);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 10), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), kProcesses - 1);
    EXPECT_FALSE(NameExists());
}

TEST_F(Mapping, AttachersLeavingTogetherRemoveTheName) {
    // Each leaver sees the others still attached when it looks: one of them must still remove
    // the name once they are all gone.
    constexpr int kProcesses = 4, kRounds = 25;
    for (int round = 0; round < kRounds; ++round) {
        Gate go, attached, leave;
        auto children = StartAttachers(name, kProcesses, go, attached, leave);
        for (int i = 0; i < kProcesses; ++i)
            ASSERT_TRUE(attached.Wait());
        leave.Open(kProcesses);
        for (int code : ExitCodes(children))
            ASSERT_TRUE(code == 0 || code == 10) << code;
        ASSERT_FALSE(NameExists()) << "round " << round;
    }
}

TEST_F(Mapping, NewcomersTogetherReplaceAnAbandonedSegment) {
    // A creator died before sizing the segment or before publishing the version. Newcomers
    // arriving together each keep the others from replacing it unless exactly one replaces it
    // while the others stay away from it; then they attach to the new one.
    constexpr int kProcesses = 3, kRounds = 8;
    // The abandoned segment is made at sizes 0, 4096 and kSegmentSize. `seen` gathers the exit
    // codes so a failing round says which size and round it was.
    for (size_t size : {size_t(0), size_t(4096), kSegmentSize}) {
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_TRUE(segtest::MakeForeignSegment(name, size, 0));
            Gate go, attached, leave;
            auto children = StartAttachers(name, kProcesses, go, attached, leave);
            for (int i = 0; i < kProcesses; ++i)
                ASSERT_TRUE(attached.Wait());
            EXPECT_FALSE(ShmExists(name + kReplacementSuffix)) << "left once they are attached";
            leave.Open(kProcesses);
            auto codes = ExitCodes(children);
            std::string seen = "size " + std::to_string(size) + ", round " + std::to_string(round) +
                               ", exit codes";
            for (int code : codes)
                seen += " " + std::to_string(code);
            ASSERT_EQ(std::count(codes.begin(), codes.end(), 10), 1) << seen;
            ASSERT_EQ(std::count(codes.begin(), codes.end(), 0), kProcesses - 1) << seen;
            ASSERT_FALSE(NameExists()) << seen;
        }
    }
}

TEST_F(Mapping, AReplacerThatDiedDoesNotHoldUpTheNext) {
    ASSERT_TRUE(segtest::MakeForeignSegment(name, kSegmentSize, 0));
    // It made the replacement lock and died: the kernel let go of the lock, the name stayed.
    const std::string lockName = name + kReplacementSuffix;
    ASSERT_EQ(InChild([&]() -> int {
                  ReplacementLock lock;
                  lock.Take(name, ReplacementLock::Mode::Create, {});
                  // _exit skips destructors, so the lock is never released by the ReplacementLock
                  // and its name stays behind.
                  _exit(lock.Held() ? 0 : 1);
              }),
              0);
    ASSERT_TRUE(ShmExists(lockName));
    SegmentMapping map;
    ASSERT_TRUE(map.Attach(name, true));
    EXPECT_TRUE(map.Created());
    EXPECT_FALSE(ShmExists(lockName));
}

TEST_F(Mapping, AReplacerThatNeverLetsGoCostsABoundedWait) {
    ASSERT_TRUE(segtest::MakeForeignSegment(name, kSegmentSize, 0));
    Gate taken;
    pid_t pid = fork();
    if (pid == 0) {
        ReplacementLock lock;
        lock.Take(name, ReplacementLock::Mode::Create, {});
        taken.Open();
        for (;;)
            pause();
    }
    // Kills and reaps the looping child whenever the test returns, including through a failed
    // ASSERT.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } holder{pid};
    ASSERT_TRUE(taken.Wait());
    ReplacementLock probe;
    // The probe confirms the child holds the lock. Attach must then give up, report exactly one
    // Stalled failure, and leave the name in place.
    ASSERT_FALSE(probe.Take(name, ReplacementLock::Mode::Create, {})) << "held by the child";
    gFailures.clear();
    SegmentMapping map(Record);
    EXPECT_FALSE(map.Attach(name, true));
    ASSERT_EQ(gFailures.size(), 1u);
    EXPECT_EQ(gFailures[0], SegmentMapping::Failure::Stalled);
    EXPECT_TRUE(NameExists()) << "left alone while another replaces it";
}

TEST_F(Mapping, AttachAndDetachAtOnceKeepTheCount) {
    // The keeper holds the segment so the name survives the churn. Six children each attach and
    // leave 200 times through a scoped mapping. Afterwards the count must be back to 1, and the
    // keeper's Detach must remove the name.
    SegmentMapping keeper;
    ASSERT_TRUE(keeper.Attach(name, true));
    constexpr int kProcesses = 6, kRounds = 200;
    Gate go;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            go.Wait();
            for (int r = 0; r < kRounds; ++r) {
                SegmentMapping map;
                if (!map.Attach(name, false)) _exit(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    go.Open(kProcesses);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(keeper.Get()->attachCount, 1);
    keeper.Detach();
    EXPECT_FALSE(NameExists());
}

TEST_F(Mapping, LastUserLeavingWhileANewcomerArrivesGivesOneSegment) {
    // Rounds of: one process detaches as the last user while another attaches. Afterwards the
    // newcomer must be on the segment that carries the name.
    for (int round = 0; round < 20; ++round) {
        SegmentMapping leaving;
        ASSERT_TRUE(leaving.Attach(name, true));
        Gate go;
        pid_t pid = fork();
        if (pid == 0) {
            go.Wait();
            SegmentMapping arriving;
            if (!arriving.Attach(name, true)) _exit(1);
            arriving.Get()->reserved3[1] = 42;
            RawView named(name);
            _exit(named && named->reserved3[1] == 42 ? 0 : 3);
        }
        go.Open();
        leaving.Detach();
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
        shm_unlink(name.c_str());
    }
}

TEST_F(Mapping, OldSegmentsLastUserLeavesTheNewNameAlone) {
    // The old mapping's last detach comes after the name was given to a new segment, and must not
    // unlink it.
    SegmentMapping old;
    ASSERT_TRUE(old.Attach(name, true));
    ASSERT_EQ(shm_unlink(name.c_str()), 0);  // the name went away under it
    SegmentMapping fresh;
    ASSERT_TRUE(fresh.Attach(name, true));
    EXPECT_TRUE(fresh.Created());
    old.Detach();
    EXPECT_TRUE(NameExists());
    fresh.Detach();
    EXPECT_FALSE(NameExists());
}

TEST_F(Mapping, LastLiveAttacherRemovesTheNameDespiteAStaleCount) {
    // The child attaches and exits without detaching, so the count stays at 2. The parent, the
    // only live attacher, must still remove the name.
    SegmentMapping map;
    ASSERT_TRUE(map.Attach(name, true));
    ASSERT_EQ(InChild([this]() -> int {
                  SegmentMapping dies;
                  _exit(dies.Attach(name, false) ? 0 : 1);  // never counts itself out
              }),
              0);
    EXPECT_EQ(map.Get()->attachCount, 2);
    map.Detach();
    EXPECT_FALSE(NameExists());
}

TEST_F(Mapping, ALiveAttacherKeepsTheNameDespiteACountTooLow) {
    // The count is forced to 1 with two attached, so a detach that went by the count alone would
    // wrongly remove the name.
    SegmentMapping first, second;
    ASSERT_TRUE(first.Attach(name, true));
    ASSERT_TRUE(second.Attach(name, false));
    first.Get()->attachCount = 1;  // miscounted
    first.Detach();
    EXPECT_TRUE(NameExists());
    second.Detach();
    EXPECT_FALSE(NameExists());
}

TEST_F(Mapping, TheApplicationRoleIsHeldByOneLiveMapping) {
    // Only one mapping may hold the role at a time; once a detaches, b can claim it.
    SegmentMapping a, b;
    ASSERT_TRUE(a.Attach(name, true));
    ASSERT_TRUE(b.Attach(name, false));
    EXPECT_TRUE(a.ClaimApplication());
    EXPECT_FALSE(b.ClaimApplication());
    a.Detach();
    EXPECT_TRUE(b.ClaimApplication());
}

TEST_F(Mapping, OpenWithoutCreateFailsWhenMissing) {
    // Without create, a missing segment gives exactly one Open failure, no mapping and no name
    // left behind.
    gFailures.clear();
    SegmentMapping map(Record);
    EXPECT_FALSE(map.Attach(name, false));
    EXPECT_FALSE(map.Mapped());
    ASSERT_EQ(gFailures.size(), 1u);
    EXPECT_EQ(gFailures[0], SegmentMapping::Failure::Open);
    EXPECT_FALSE(NameExists());
}

TEST_F(Mapping, AttachCountedBeforeVersionIsPublished) {
    SegmentMapping map;
    // The initialiser runs with the count already 1 and version still 0: the attach is counted
    // before the version is published. CountAtAttach gives the count this mapping saw.
    ASSERT_TRUE(map.Attach(name, true, [](Segment& s) {
        EXPECT_EQ(s.attachCount, 1);
        EXPECT_EQ(s.version, 0);
    }));
    EXPECT_EQ(map.CountAtAttach(), 1);
    SegmentMapping second;
    ASSERT_TRUE(second.Attach(name, false));
    EXPECT_EQ(second.CountAtAttach(), 2);
    EXPECT_FALSE(second.Created());
}

TEST_F(Mapping, VanishedSegmentDoesNotCrash) {
    SegmentMapping map;
    ASSERT_TRUE(map.Attach(name, true));
    // After the name is unlinked, the mapping must stay writable and Detach must cope with a name
    // that is already gone.
    ASSERT_EQ(shm_unlink(name.c_str()), 0);
    map.Get()->audioBytes = 8;  // still mapped and usable
    map.Detach();
    EXPECT_FALSE(NameExists());
}

// A candidate segment name and whether IsSaneSegmentName must accept it.
struct NameCase {
    const char* value;
    bool sane;
};

class SegmentNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SegmentNames, OnlySaneNamesAreTaken) {
    const NameCase& c = GetParam();
    EXPECT_EQ(IsSaneSegmentName(c.value), c.sane) << c.value;
    // SegmentName takes TOVRA_SEGMENT only when it is sane, and otherwise, or when it is unset,
    // returns "/8D82983DF6C". The overwrite flag of 1 replaces any value left by an earlier case.
    setenv("TOVRA_SEGMENT", c.value, 1);
    EXPECT_EQ(SegmentName(), c.sane ? std::string(c.value) : "/8D82983DF6C") << c.value;
    unsetenv("TOVRA_SEGMENT");
    EXPECT_EQ(SegmentName(), "/8D82983DF6C");
}

// The cases cover a missing leading slash, more than one component, "." and "..", spaces,
// semicolons and a control character. The two long names differ by one 'a': the shorter is
// accepted, the longer refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentNames,
    ::testing::Values(
        NameCase{"/8D82983DF6C", true}, NameCase{"/tovra-test-123_4.x", true}, NameCase{"", false},
        NameCase{"/", false}, NameCase{"noslash", false}, NameCase{"/a/b", false},
        NameCase{"/..", false}, NameCase{"/.", false}, NameCase{"/with space", false},
        NameCase{"/semi;colon", false}, NameCase{"/x\n", false},
        NameCase{"/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                 true},
        NameCase{"/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                 false}));

class Mailbox : public ::testing::Test {
protected:
    // Each test gets its own value-initialized Segment on the heap, with no shared memory
    // involved.
    std::unique_ptr<Segment> seg{new Segment()};
};

TEST_F(Mailbox, FirstTextWinsUntilCollected) {
    // The first text put stays until it is taken; a second put is refused, not merged. Take
    // returns prefix and text joined and empties the box, so a later put succeeds.
    EXPECT_TRUE(PutModuleError(*seg, "mi:", "mm:56"));
    EXPECT_FALSE(PutModuleError(*seg, "mc:", "mc:171"));
    char out[768];
    ASSERT_TRUE(TakeModuleError(*seg, out, sizeof out));
    EXPECT_STREQ(out, "mi:mm:56");
    EXPECT_FALSE(TakeModuleError(*seg, out, sizeof out));
    EXPECT_TRUE(PutModuleError(*seg, "mc:", "mc:171"));
    ASSERT_TRUE(TakeModuleError(*seg, out, sizeof out));
    EXPECT_STREQ(out, "mc:mc:171");
}

TEST_F(Mailbox, TextsAreCutToTheBoxAndTheCallersBuffer) {
    std::string longText(1000, 'q');
    // The 1000-character text is cut to 767 characters, leaving room for the terminator in the
    // 768-byte box. Taking it into 10 bytes gives 9 characters: "mc:" and six q's.
    ASSERT_TRUE(PutModuleError(*seg, "mc:", longText.c_str()));
    EXPECT_EQ(strnlen(seg->moduleError, 768), 767u);
    char small[10];
    ASSERT_TRUE(TakeModuleError(*seg, small, sizeof small));
    EXPECT_STREQ(small, "mc:qqqqqq");
}

TEST_F(Mailbox, NullAndEmptyTextsLeaveTheBoxEmpty) {
    // A null prefix with null text is accepted but stores nothing. A prefix with null text stores
    // the prefix alone.
    EXPECT_TRUE(PutModuleError(*seg, nullptr, nullptr));
    char out[16];
    EXPECT_FALSE(TakeModuleError(*seg, out, sizeof out));
    EXPECT_TRUE(PutModuleError(*seg, "mc:", nullptr));
    ASSERT_TRUE(TakeModuleError(*seg, out, sizeof out));
    EXPECT_STREQ(out, "mc:");
}

TEST_F(Mailbox, TextBeingWrittenIsNotCollected) {
    // A nonzero first byte blocks both directions: take finds nothing to collect, and put refuses
    // to overwrite.
    seg->moduleError[0] = 1;  // claimed by a writer that has not finished
    char out[16];
    EXPECT_FALSE(TakeModuleError(*seg, out, sizeof out));
    EXPECT_FALSE(PutModuleError(*seg, "mc:", "x"));
}
