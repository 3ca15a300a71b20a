// The segment's mutex against other processes: a holder that is stopped, one that died, and
// bytes no attacher writes. The application's threads must neither wait for long nor crash.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>

#include "SegmentTestEnv.h"
#include "shared/CSharedMem.h"
#include "shared/SegmentLock.h"
#include "shared/SegmentMapping.h"

using namespace CamSharedMem;
using namespace std::chrono_literals;
using segtest::Errors;
using segtest::Gate;
using segtest::InChild;
using segtest::StoppedHolder;

namespace {

class Lock : public segtest::SegmentTest {
protected:
    static size_t Count(const std::string& text) {
        size_t n = 0;
        for (const std::string& e : Errors())
            n += e == text;
        return n;
    }
};

}  // namespace

TEST_F(Lock, StoppedHolderCostsDroppedAudioNotAStall) {
    CSharedMem mem(0);
    ASSERT_TRUE(mem.Initialize());
    Segment& s = *mem.GetSegment();
    StoppedHolder holder(name);
    ASSERT_TRUE(holder.ok());

    int16_t packet[960] = {};
    auto writes = std::async(std::launch::async, [&] {
        for (int i = 0; i < 50; ++i)
            mem.NewAudioData(packet, sizeof packet);
    });
    // Fifty packets are a second of audio; a bounded wait each is far below that.
    const bool returned = writes.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the writer waits for the stopped holder";
    if (!returned) {
        holder.Kill();  // lets the stuck writer go, so the test can end
        writes.wait();
        return;
    }
    EXPECT_EQ(s.audioBytes, 0u);
    EXPECT_EQ(mem.Mutex().TimedOutCount(), 50u);
    EXPECT_EQ(Count("mc:142"), 1u) << "reported once";

    // Pictures do not use the mutex and keep flowing.
    Picture* slot = mem.GetEmptyBuffer();
    ASSERT_NE(slot, nullptr);
    mem.NewPictureEvent(slot, 1.0f);
    EXPECT_TRUE(mem.VideoBufferAvailable());

    // The holder dies: its lock is recovered and audio flows again.
    holder.Kill();
    mem.NewAudioData(packet, sizeof packet);
    EXPECT_EQ(s.audioBytes, 3840u);
    EXPECT_EQ(Count("mc:141"), 0u);
}

struct GarbageCase {
    const char* what;
    void (*spoil)(pthread_mutex_t& m, std::mt19937& random);
    uint32_t audioBytesAfter;  // after three packets of 2 samples
    const char* report;        // nullptr: nothing reported
};

class LockGarbage : public Lock, public ::testing::WithParamInterface<GarbageCase> {};

// Each case in a child process of its own, so that an abort or a hang fails the case instead of
// ending the test binary.
TEST_P(LockGarbage, NeitherAbortsNorStalls) {
    const GarbageCase& c = GetParam();
    const int result = InChild([&] {
        alarm(10);
        CSharedMem mem(0);
        if (!mem.Initialize()) return 10;
        std::mt19937 random(1234);
        c.spoil(mem.GetSegment()->mutex, random);
        int16_t packet[2] = {1, 2};
        for (int i = 0; i < 3; ++i)
            mem.NewAudioData(packet, sizeof packet);
        if (mem.GetSegment()->audioBytes != c.audioBytesAfter) return 11;
        const size_t expected = c.report ? 1 : 0;
        if (Errors().size() != expected) return 12;
        if (c.report && Errors()[0] != c.report) return 13;
        return 0;
    });
    EXPECT_EQ(result, 0) << c.what << " (-1: killed, e.g. aborted or hung)";
}

namespace {

int& Word(pthread_mutex_t& m, size_t index) {
    return reinterpret_cast<int*>(&m)[index];
}

void RandomBytes(pthread_mutex_t& m, std::mt19937& random) {
    auto* bytes = reinterpret_cast<uint8_t*>(&m);
    for (size_t i = 0; i < 64; ++i)
        bytes[i] = static_cast<uint8_t>(random());
}

void AllOnes(pthread_mutex_t& m, std::mt19937&) {
    memset(&m, 0xFF, sizeof m);
}

// The simple (non-robust) kind with an owner: the C library asserts on that owner.
void PlainKindWithOwner(pthread_mutex_t& m, std::mt19937&) {
    Word(m, 0) = 0;   // lock word: free
    Word(m, 2) = 77;  // owner
    Word(m, 4) = 0;   // kind: plain
}

// Priority-inheritance kind naming a thread that does not exist.
void InheritingKindWithGhostOwner(pthread_mutex_t& m, std::mt19937&) {
    Word(m, 0) = 0x3FFFFFF0;
    Word(m, 4) = 32 | 128;
}

// Our kind, held by a thread that does not exist: a hold that never ends.
void GhostHolder(pthread_mutex_t& m, std::mt19937&) {
    Word(m, 0) = 0x3FFFFFF0;
}

// Our kind, holder marked dead: recovered.
void DeadHolder(pthread_mutex_t& m, std::mt19937&) {
    Word(m, 0) = 0x40000000 | 0x3FFFFFF0;
}

// Our kind, marked unrecoverable by an earlier holder that did not repair it, lock word free:
// the library hands it out again.
void Unrecoverable(pthread_mutex_t& m, std::mt19937&) {
    Word(m, 2) = 0x7FFFFFFF;
}

}  // namespace

// The writer owns the segment: a mutex nobody can hold costs it the first packet only, after
// which it sets the mutex up again.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockGarbage,
    ::testing::Values(GarbageCase{"random bytes", RandomBytes, 16, "mc:141"},
                      GarbageCase{"all ones", AllOnes, 16, "mc:141"},
                      GarbageCase{"plain kind with owner", PlainKindWithOwner, 16, "mc:141"},
                      GarbageCase{"inheriting kind", InheritingKindWithGhostOwner, 16, "mc:141"},
                      GarbageCase{"ghost holder", GhostHolder, 16, "mc:142"},
                      GarbageCase{"dead holder", DeadHolder, 24, nullptr},
                      GarbageCase{"unrecoverable", Unrecoverable, 24, nullptr}));

// One write of a thread id that names no thread: the owner clears it after its own hold failed,
// and the other attachers (the microphone) hold the mutex again. A holder that lives, though
// stopped, is left alone.
TEST_F(Lock, OwnerClearsAGhostHolderSoThatReadersHoldAgain) {
    CSharedMem owner(0);
    ASSERT_TRUE(owner.Initialize());
    SegmentMapping reader;
    ASSERT_TRUE(reader.Attach(name, false));
    int16_t packet[2] = {1, 2};
    {
        StoppedHolder holder(name);
        ASSERT_TRUE(holder.ok());
        owner.NewAudioData(packet, sizeof packet);
        EXPECT_FALSE(owner.Mutex().Reclaim()) << "a stopped holder still lives";
        EXPECT_FALSE(SegmentLock(reader.Mutex(), 0ms).Held());
        holder.Kill();
    }
    EXPECT_TRUE(SegmentLock(reader.Mutex(), 1s).Held()) << "recovered from the dead holder";
    Word(owner.GetSegment()->mutex, 0) = 0x3FFFFFF0;
    EXPECT_FALSE(SegmentLock(reader.Mutex(), 0ms).Held());
    owner.NewAudioData(packet, sizeof packet);  // dropped; clears the ghost
    owner.NewAudioData(packet, sizeof packet);
    EXPECT_EQ(owner.GetSegment()->audioBytes, 8u);
    EXPECT_TRUE(SegmentLock(reader.Mutex(), 0ms).Held());
    EXPECT_FALSE(owner.Mutex().Reclaim()) << "a free mutex is left as it is";
}

TEST_F(Lock, WordsChangedWhileHeldAreRepairedBeforeTheUnlock) {
    const int result = InChild([&] {
        alarm(10);
        SegmentMapping map;
        if (!map.Attach(name, true)) return 10;
        pthread_mutex_t& m = map.Get()->mutex;
        {
            SegmentLock lock(map.Mutex());
            if (!lock) return 11;
            // Another process scribbles over the links the unlock would write through.
            memset(reinterpret_cast<uint8_t*>(&m) + 24, 0x5A, 16);
            Word(m, 0) = 0x3FFFFFF0;
        }
        if (map.Mutex().BrokenCount() != 1) return 12;
        SegmentLock again(map.Mutex());
        return again ? 0 : 13;
    });
    EXPECT_EQ(result, 0) << "-1: killed";
}

TEST_F(Lock, TheGuardWaitsForAShortHoldAndExcludesOthers) {
    SegmentMapping a, b, c;
    ASSERT_TRUE(a.Attach(name, true));
    ASSERT_TRUE(b.Attach(name, false));
    ASSERT_TRUE(c.Attach(name, false));
    std::future<bool> other;
    {
        SegmentLock first(a.Mutex());
        ASSERT_TRUE(first);
        EXPECT_FALSE(SegmentLock(c.Mutex(), 10s).Held()) << "a second hold in one thread";
        auto tries = std::async(std::launch::async, [&] {
            bool once = SegmentLock(b.Mutex(), 0ms).Held();
            // After a wait ran out, holds on that mutex only try until one succeeds.
            bool again = SegmentLock(b.Mutex(), 10s).Held();
            return !once && !again;
        });
        EXPECT_TRUE(tries.get());
        other = std::async(std::launch::async, [&] { return SegmentLock(c.Mutex(), 10s).Held(); });
    }
    EXPECT_TRUE(other.get());
    EXPECT_TRUE(SegmentLock(b.Mutex(), 0ms).Held());
    EXPECT_TRUE(SegmentLock(b.Mutex(), 10s).Held());
    EXPECT_EQ(b.Mutex().TimedOutCount(), 2u);
    EXPECT_EQ(c.Mutex().TimedOutCount(), 0u);
    SegmentMutex unbound;
    EXPECT_FALSE(SegmentLock(unbound, 1ms).Held());
}
