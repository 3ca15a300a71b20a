/*
 * Checks a fixed-capacity ring buffer. Its write and read calls return how many bytes actually
 * moved, which is capped by the free space or the fill. The read and write positions wrap modulo
 * the capacity. skip drops the oldest bytes in the same way a read does, without copying them out.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "app/engine/RingBuffer.h"

namespace {

// Gives n consecutive values starting at first, so Seq(6, 40) yields 40 to 45.
std::vector<char> Seq(size_t n, char first) {
    std::vector<char> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(RingBuffer, WriteOfExactlyTheFreeSpaceFillsAndWrapsWritePositionToZero) {
    RingBuffer ring(10);
    auto a = Seq(10, 0);
    EXPECT_EQ(ring.write(a.data(), a.size()), 10u);
    EXPECT_EQ(ring.Fill(), 10u);
    EXPECT_EQ(ring.Free(), 0u);
    EXPECT_EQ(ring.WritePosition(), 0u);
    EXPECT_EQ(ring.write(a.data(), 1), 0u);
}

TEST(RingBuffer, WriteCrossingTheEndReadsBackIntact) {
    RingBuffer ring(10);
    std::vector<char> out(10);
    auto a = Seq(7, 0);
    ring.write(a.data(), a.size());
    ASSERT_EQ(ring.read(out.data(), 5), 5u);
    auto b = Seq(6, 40);  // positions 7..9 then 0..2
    ASSERT_EQ(ring.write(b.data(), b.size()), 6u);
    EXPECT_EQ(ring.WritePosition(), 3u);
    // Five of the first seven bytes were read, so bytes 5 and 6 remain, plus the six new ones:
    // eight in all.
    ASSERT_EQ(ring.read(out.data(), 8), 8u);
    EXPECT_EQ(std::vector<char>(out.begin(), out.begin() + 8),
              (std::vector<char>{5, 6, 40, 41, 42, 43, 44, 45}));
    EXPECT_EQ(ring.Fill(), 0u);
    // Emptying the buffer brings the read position to the write position, which has already
    // wrapped to 3.
    EXPECT_EQ(ring.ReadPosition(), 3u);
}

TEST(RingBuffer, PartialWritesAndReadsAndZeroLengths) {
    RingBuffer ring(4);
    auto a = Seq(6, 1);
    std::vector<char> out(6);
    EXPECT_EQ(ring.write(a.data(), 0), 0u);
    EXPECT_EQ(ring.read(out.data(), 0), 0u);
    EXPECT_EQ(ring.read(out.data(), 3), 0u);
    // Capacity 4 caps the write: only 1 to 4 are stored, and the return value says so.
    EXPECT_EQ(ring.write(a.data(), 6), 4u);
    EXPECT_EQ(ring.read(out.data(), 6), 4u);
    EXPECT_EQ(std::vector<char>(out.begin(), out.begin() + 4), (std::vector<char>{1, 2, 3, 4}));
}

TEST(RingBuffer, SkipDropsOldestBytes) {
    RingBuffer ring(5);
    auto a = Seq(5, 10);
    std::vector<char> out(5);
    ring.write(a.data(), 5);
    // This leaves 13 and 14, which the next read returns first.
    EXPECT_EQ(ring.skip(3), 3u);
    EXPECT_EQ(ring.read(out.data(), 5), 2u);
    EXPECT_EQ(out[0], 13);
    // The buffer was emptied by the read, so there is nothing left to skip.
    EXPECT_EQ(ring.skip(1), 0u);
}

}  // namespace
