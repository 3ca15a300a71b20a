// Property value layouts: set sizes, answers built by the assistant and read back by the
// plug-in, with sizes that do not fit.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/dpa/PropertyData.h"

namespace {

using namespace CMIO::DPA::Sample;

// The view borrows the vector's storage, 4 bytes per word; the temporaries passed below live until
// the end of their full expression.
PropertyBytes AsBytes(const std::vector<uint32_t>& words) {
    return {reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4};
}

// A settable selector accepts only its exact size: one more, one less (0 for 1-byte values) and
// 0xFFFFFFFF are all refused. The fixed selectors refuse even 4 bytes, yet deck and gone still
// have layouts, so being unsettable is not the same as being unknown to FindPropertyLayout.
TEST(PropertyData, SetSizesAreExact) {
    struct Case {
        uint32_t selector;
        size_t size;
    };
    const Case settable[] = {{FourCC("pmnh"), 4}, {FourCC("ixna"), 1}, {FourCC("pmcs"), 1},
                             {FourCC("pft "), 4}, {FourCC("nfrt"), 8}, {FourCC("pmn1"), 4},
                             {FourCC("pmn2"), 4}, {FourCC("pmed"), 1}};
    for (const Case& c : settable) {
        EXPECT_EQ(CheckSetSize(c.selector, c.size), 0) << c.selector;
        EXPECT_EQ(CheckSetSize(c.selector, c.size + 1), Status::kBadPropertySize) << c.selector;
        EXPECT_EQ(CheckSetSize(c.selector, c.size - 1), Status::kBadPropertySize) << c.selector;
        EXPECT_EQ(CheckSetSize(c.selector, 0xFFFFFFFF), Status::kBadPropertySize) << c.selector;
    }
    for (uint32_t fixed : {FourCC("slay"), FourCC("gone"), FourCC("oink"), FourCC("pfta"),
                           FourCC("nfr#"), FourCC("pmn3"), FourCC("deck"), FourCC("tcod"),
                           FourCC("cuec"), FourCC("zzzz"), FourCC("****")})
        EXPECT_EQ(CheckSetSize(fixed, 4), Status::kUnknownProperty) << fixed;
    EXPECT_EQ(FindPropertyLayout(FourCC("deck"))->owner, PropertyOwner::Stream);
    EXPECT_EQ(FindPropertyLayout(FourCC("gone"))->owner, PropertyOwner::Device);
    EXPECT_EQ(FindPropertyLayout(FourCC("zzzz")), nullptr);
}

// The layout is a count followed by that many channel words, so one channel is 8 bytes and {2, 3,
// 1} reads as {3, 1}; a lone count of 0 is valid and empty. A count that disagrees with the words,
// an extra word, a missing count, or 5 bytes all fail and leave channels empty.
TEST(PropertyData, StreamConfigurationBuiltAndRead) {
    VMRegion answer;
    ASSERT_EQ(MakeStreamConfigurationAnswer(1, answer), KERN_SUCCESS);
    ASSERT_EQ(answer.Size(), 8u);
    std::vector<uint32_t> channels;
    ASSERT_TRUE(ReadStreamConfiguration(answer.Bytes(), channels));
    EXPECT_EQ(channels, std::vector<uint32_t>({1}));

    EXPECT_TRUE(ReadStreamConfiguration(AsBytes({2, 3, 1}), channels));
    EXPECT_EQ(channels, std::vector<uint32_t>({3, 1}));
    EXPECT_TRUE(ReadStreamConfiguration(AsBytes({0}), channels));
    EXPECT_TRUE(channels.empty());
    for (const auto& bad : {std::vector<uint32_t>{2, 3}, std::vector<uint32_t>{0xFFFFFFFF},
                            std::vector<uint32_t>{1, 1, 1}, std::vector<uint32_t>{}}) {
        EXPECT_FALSE(ReadStreamConfiguration(AsBytes(bad), channels));
        EXPECT_TRUE(channels.empty());
    }
    const uint8_t odd[5] = {1, 0, 0, 0, 1};
    EXPECT_FALSE(ReadStreamConfiguration(odd, channels));
}

// ReadLeading takes the first int32 (0xFFFFFFFF reads as -1) from 4, 5 or 7 bytes but refuses 3
// and 8, while ReadExact needs the exact size. ReadArray refuses byte counts that are not whole
// elements (12 for doubles) and takes 0 as empty. FrameTypeQualifier uses a 4-byte qualifier's
// value and otherwise falls back to its default.
TEST(PropertyData, ScalarsArraysAndQualifiers) {
    const uint8_t bytes[16] = {0xFF, 0xFF, 0xFF, 0xFF, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    int32_t pid = 0;
    for (size_t n : {4u, 5u, 7u}) {
        EXPECT_TRUE(ReadLeading(PropertyBytes(bytes, n), pid)) << n;
        EXPECT_EQ(pid, -1);
    }
    EXPECT_FALSE(ReadLeading(PropertyBytes(bytes, 3), pid));
    EXPECT_FALSE(ReadLeading(PropertyBytes(bytes, 8), pid));
    uint8_t flag = 0;
    EXPECT_TRUE(ReadExact(PropertyBytes(bytes, 1), flag));
    EXPECT_FALSE(ReadExact(PropertyBytes(bytes, 2), flag));

    VMRegion rates;
    const double offered[] = {15.0, 30.0};
    ASSERT_EQ(MakeArrayAnswer(std::span<const double>(offered), rates), KERN_SUCCESS);
    std::vector<double> read;
    ASSERT_TRUE(ReadArray(rates.Bytes(), read));
    EXPECT_EQ(read, std::vector<double>({15.0, 30.0}));
    EXPECT_FALSE(ReadArray(PropertyBytes(bytes, 12), read));
    std::vector<FrameFormat> formats;
    EXPECT_FALSE(ReadArray(PropertyBytes(bytes, 15), formats));
    EXPECT_TRUE(ReadArray(PropertyBytes(bytes, 0), formats));
    EXPECT_TRUE(formats.empty());

    const uint32_t five = 5;
    EXPECT_EQ(FrameTypeQualifier({reinterpret_cast<const uint8_t*>(&five), 4}, 4), 5u);
    EXPECT_EQ(FrameTypeQualifier({}, 4), 4u);
    EXPECT_EQ(FrameTypeQualifier(PropertyBytes(bytes, 2), 4), 4u);
}

}  // namespace
