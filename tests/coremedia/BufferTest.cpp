// Block buffers give their memory back exactly once; format descriptions keep their own copy of
// the extensions; sample buffers carry timing, sizes and attachments.
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Counts FreeBlock calls and keeps the arguments of the last one.
struct FreeLog {
    int calls = 0;
    void* block = nullptr;
    size_t size = 0;
};

// Matches the FreeBlock callback of a custom block source. It only records the call, because the
// vector still owns the memory.
void FreeBlock(void* ref_con, void* block, size_t size) {
    auto* log = static_cast<FreeLog*>(ref_con);
    ++log->calls;
    log->block = block;
    log->size = size;
}

// Wraps the vector's storage with no allocator of its own, so only the custom source's FreeBlock
// runs at the end. The range is offset 0 over the full length. EXPECT is used rather than ASSERT
// because gtest's ASSERT macros need a void-returning function.
CMBlockBufferRef Wrap(std::vector<char>& bytes, FreeLog& log) {
    CMBlockBufferCustomBlockSource source{kCMBlockBufferCustomBlockSourceVersion, nullptr,
                                          FreeBlock, &log};
    CMBlockBufferRef buffer = nullptr;
    EXPECT_EQ(
        CMBlockBufferCreateWithMemoryBlock(nullptr, bytes.data(), bytes.size(), kCFAllocatorNull,
                                           &source, 0, bytes.size(), 0, &buffer),
        kCMBlockBufferNoErr);
    return buffer;
}

// A retain/release pair leaves one reference, so nothing is freed. The final release calls
// FreeBlock exactly once, with the pointer and size given at creation.
TEST(BlockBuffer, CustomSourceFreesOnceWhenTheLastReferenceGoes) {
    std::vector<char> bytes(4096, 'x');
    FreeLog log;
    CMBlockBufferRef buffer = Wrap(bytes, log);
    ASSERT_NE(buffer, nullptr);
    char* data = nullptr;
    size_t total = 0;
    ASSERT_EQ(CMBlockBufferGetDataPointer(buffer, 0, nullptr, &total, &data), kCMBlockBufferNoErr);
    EXPECT_EQ(data, bytes.data());
    EXPECT_EQ(total, bytes.size());
    CFRetain(buffer);
    CFRelease(buffer);
    EXPECT_EQ(log.calls, 0);
    CFRelease(buffer);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.block, bytes.data());
    EXPECT_EQ(log.size, bytes.size());
}

// An offset of 17 lies past the 16-byte block. Offset 8 plus length 9 ends at 17, also past it.
// Neither call creates a buffer or calls FreeBlock.
TEST(BlockBuffer, BadRangesAreRefusedAndFreeNothing) {
    std::vector<char> bytes(16);
    FreeLog log;
    CMBlockBufferCustomBlockSource source{kCMBlockBufferCustomBlockSourceVersion, nullptr,
                                          FreeBlock, &log};
    CMBlockBufferRef buffer = nullptr;
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, bytes.data(), 16, kCFAllocatorNull,
                                                 &source, 17, 0, 0, &buffer),
              kCMBlockBufferBadOffsetParameterErr);
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, bytes.data(), 16, kCFAllocatorNull,
                                                 &source, 8, 9, 0, &buffer),
              kCMBlockBufferBadLengthParameterErr);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(log.calls, 0);
}

// `a` is created while the name is "first". The dictionary is then changed to "second" before `b`
// and `c` are created from it. `a` still reports "first", so creation copied the extensions. `b`
// and `c` come from identical contents and compare equal, while `a` and `b` do not.
TEST(FormatDescription, KeepsACopyOfTheExtensions) {
    CFMutableDictionaryRef extensions = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(extensions, kCMFormatDescriptionExtension_FormatName, CFSTR("first"));
    CFDictionarySetValue(extensions, kCVImageBufferYCbCrMatrixKey,
                         kCVImageBufferYCbCrMatrix_ITU_R_601_4);
    CMVideoFormatDescriptionRef a = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, kCMPixelFormat_422YpCbCr8_yuvs, 1920, 1080,
                                             extensions, &a),
              noErr);
    CFDictionarySetValue(extensions, kCMFormatDescriptionExtension_FormatName, CFSTR("second"));
    CMVideoFormatDescriptionRef b = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, kCMPixelFormat_422YpCbCr8_yuvs, 1920, 1080,
                                             extensions, &b),
              noErr);
    EXPECT_TRUE(
        CFEqual(CMFormatDescriptionGetExtension(a, kCMFormatDescriptionExtension_FormatName),
                CFSTR("first")));
    EXPECT_FALSE(CMFormatDescriptionEqual(a, b));
    CMVideoFormatDescriptionRef c = nullptr;
    CMVideoFormatDescriptionCreate(nullptr, kCMPixelFormat_422YpCbCr8_yuvs, 1920, 1080, extensions,
                                   &c);
    EXPECT_TRUE(CMFormatDescriptionEqual(b, c));
    EXPECT_EQ(CMFormatDescriptionGetMediaSubType(a), CMFourCC("yuvs"));
    EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(a).height, 1080);
    // The dictionary can be released together with the descriptions, because each description
    // holds its own copy.
    for (CFTypeRef value : {CFTypeRef(a), CFTypeRef(b), CFTypeRef(c), CFTypeRef(extensions)})
        CFRelease(value);
}

// The data and format are released right after creation and are still usable afterwards, so the
// sample buffer holds them. The block's FreeBlock runs only when the sample buffer goes.
TEST(SampleBuffer, HoldsTimingSizesAndAttachmentsAndReleasesItsData) {
    std::vector<char> bytes(100);
    FreeLog log;
    CMBlockBufferRef data = Wrap(bytes, log);
    CMVideoFormatDescriptionRef format = nullptr;
    CMVideoFormatDescriptionCreate(nullptr, kCMPixelFormat_422YpCbCr8_yuvs, 10, 5, nullptr,
                                   &format);
    // Duration 1000/30000 s, presentation time 5000/30000 s, no decode time.
    CMSampleTimingInfo timing{CMTimeMake(1000, 30000), CMTimeMake(5000, 30000), kCMTimeInvalid};
    size_t size = bytes.size();
    CMSampleBufferRef sbuf = nullptr;
    // Data is marked ready, with no make-ready callback. There is one sample, with one timing
    // entry and one size entry of 100 bytes.
    ASSERT_EQ(CMSampleBufferCreate(nullptr, data, true, nullptr, nullptr, format, 1, 1, &timing, 1,
                                   &size, &sbuf),
              noErr);
    CFRelease(data);
    CFRelease(format);
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(sbuf).value, 5000);
    EXPECT_EQ(CMSampleBufferGetDuration(sbuf).value, 1000);
    EXPECT_TRUE(CMTIME_IS_INVALID(CMSampleBufferGetDecodeTimeStamp(sbuf)));
    EXPECT_EQ(CMSampleBufferGetTotalSampleSize(sbuf), 100U);
    uint64_t host = 123456789;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt64Type, &host);
    CMSetAttachment(sbuf, CFSTR("host"), number, kCMAttachmentMode_ShouldPropagate);
    // The attachment is still readable after this release, so the buffer keeps its own reference
    // to the number.
    CFRelease(number);
    CMAttachmentMode mode = 0;
    auto got = static_cast<CFNumberRef>(CMGetAttachment(sbuf, CFSTR("host"), &mode));
    uint64_t back = 0;
    ASSERT_TRUE(CFNumberGetValue(got, kCFNumberSInt64Type, &back));
    EXPECT_EQ(back, host);
    EXPECT_EQ(mode, kCMAttachmentMode_ShouldPropagate);
    // Only attachments in ShouldPropagate mode are copied. Exactly one exists.
    CFDictionaryRef propagated =
        CMCopyDictionaryOfAttachments(nullptr, sbuf, kCMAttachmentMode_ShouldPropagate);
    EXPECT_EQ(CFDictionaryGetCount(propagated), 1);
    CFRelease(propagated);
    EXPECT_EQ(log.calls, 0);
    CFRelease(sbuf);
    EXPECT_EQ(log.calls, 1);
}

// Two timing entries for three samples is neither one shared entry nor one per sample, so creation
// fails and the output stays null.
TEST(SampleBuffer, EntryCountsMustMatchTheSamples) {
    CMSampleTimingInfo timing[2] = {kCMTimingInfoInvalid, kCMTimingInfoInvalid};
    CMSampleBufferRef sbuf = nullptr;
    EXPECT_EQ(CMSampleBufferCreate(nullptr, nullptr, true, nullptr, nullptr, nullptr, 3, 2, timing,
                                   0, nullptr, &sbuf),
              kCMSampleBufferError_InvalidEntryCount);
    EXPECT_EQ(sbuf, nullptr);
}

}  // namespace
