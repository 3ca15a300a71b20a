// Strings, numbers, collections, URLs and UUIDs: reference counts, equality and conversions.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string Text(CFStringRef string) {
    const char* text = CFStringGetCStringPtr(string, kCFStringEncodingUTF8);
    // GetCStringPtr may return null when no direct UTF-8 pointer is available. The empty string
    // then makes the comparison fail.
    return text ? text : "";
}

TEST(CFValues, ConstantStringsAreSharedAndImmortal) {
    // The same literal must give the same pointer. Releasing a constant twice leaves it readable.
    CFStringRef a = CFSTR("same");
    EXPECT_EQ(a, CFSTR("same"));
    CFRelease(a);
    CFRelease(a);
    EXPECT_EQ(Text(a), "same");
}

TEST(CFValues, StringLengthCountsUtf16Units) {
    struct Case {
        const char* utf8;
        CFIndex length;
    };
    for (auto [utf8, length] :
         {Case{"", 0}, Case{"abc", 3}, Case{"\xC3\xA9t\xC3\xA9", 3}, Case{"\xF0\x9F\x98\x80", 2}}) {
        CFStringRef string = CFStringCreateWithCString(nullptr, utf8, kCFStringEncodingUTF8);
        ASSERT_NE(string, nullptr) << utf8;
        EXPECT_EQ(CFStringGetLength(string), length) << utf8;
        CFRelease(string);
    }
}

TEST(CFValues, InvalidUtf8AndAsciiMismatchAreRefused) {
    // A lone lead byte, a three-byte sequence that strict UTF-8 rejects, and non-ASCII bytes under
    // the ASCII encoding must each give null.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xC3", kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xED\xA0\x80", kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xC3\xA9", kCFStringEncodingASCII), nullptr);
}

TEST(CFValues, GetCStringNeedsRoomForTheTerminator) {
    CFStringRef string = CFSTR("four");
    char small[4];
    // The four characters need five bytes including the terminator, so the 4-byte buffer fails and
    // the 5-byte buffer succeeds.
    EXPECT_FALSE(CFStringGetCString(string, small, sizeof small, kCFStringEncodingUTF8));
    char fits[5];
    EXPECT_TRUE(CFStringGetCString(string, fits, sizeof fits, kCFStringEncodingUTF8));
    EXPECT_STREQ(fits, "four");
}

TEST(CFValues, RetainAndReleaseCount) {
    CFStringRef string = CFStringCreateWithCString(nullptr, "x", kCFStringEncodingUTF8);
    EXPECT_EQ(CFGetRetainCount(string), 1);
    CFRetain(string);
    EXPECT_EQ(CFGetRetainCount(string), 2);
    CFRelease(string);
    CFRelease(string);
}

TEST(CFValues, NumbersConvertAndCompareByValue) {
    int32_t small = 7;
    double real = 7.0;
    double fraction = 7.5;
    CFNumberRef a = CFNumberCreate(nullptr, kCFNumberSInt32Type, &small);
    CFNumberRef b = CFNumberCreate(nullptr, kCFNumberFloat64Type, &real);
    CFNumberRef c = CFNumberCreate(nullptr, kCFNumberFloat64Type, &fraction);
    EXPECT_TRUE(CFEqual(a, b));
    // Numbers that are equal across types must also hash equally, or they would not match as
    // dictionary keys.
    EXPECT_EQ(CFHash(a), CFHash(b));
    EXPECT_FALSE(CFEqual(a, c));
    int64_t out = 0;
    EXPECT_TRUE(CFNumberGetValue(b, kCFNumberSInt64Type, &out));
    EXPECT_EQ(out, 7);
    EXPECT_FALSE(CFNumberGetValue(c, kCFNumberSInt64Type, &out));  // lossy
    // out is 7 either way: the lossy conversion's truncation and the earlier value both give 7.
    EXPECT_EQ(out, 7);
    int64_t big = int64_t{1} << 40;
    CFNumberRef d = CFNumberCreate(nullptr, kCFNumberSInt64Type, &big);
    int32_t narrow = 0;
    // 2^40 is 1099511627776, beyond SInt32, so narrowing reports failure.
    EXPECT_FALSE(CFNumberGetValue(d, kCFNumberSInt32Type, &narrow));
    for (CFTypeRef value : {CFTypeRef(a), CFTypeRef(b), CFTypeRef(c), CFTypeRef(d)})
        CFRelease(value);
}

TEST(CFValues, BooleansAreTwoDistinctConstants) {
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
    EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
}

TEST(CFValues, ArrayRetainsItsElements) {
    CFStringRef element = CFStringCreateWithCString(nullptr, "e", kCFStringEncodingUTF8);
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(array, element);
    // Appending adds one retain and removing takes it back: 2, then 1.
    EXPECT_EQ(CFGetRetainCount(element), 2);
    EXPECT_EQ(CFArrayGetCount(array), 1);
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), element);
    // The test expects an out-of-range index to give null.
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 1), nullptr);
    // The search matches by value: the literal is a different object from element but equal to it.
    EXPECT_EQ(CFArrayGetFirstIndexOfValue(array, CFRangeMake(0, 1), CFSTR("e")), 0);
    CFArrayRemoveValueAtIndex(array, 0);
    EXPECT_EQ(CFGetRetainCount(element), 1);
    CFRelease(array);
    CFRelease(element);
}

TEST(CFValues, DictionaryLooksUpByValueAndReplaces) {
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef key = CFStringCreateWithCString(nullptr, "key", kCFStringEncodingUTF8);
    CFDictionarySetValue(dict, key, kCFBooleanTrue);
    EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("key")), kCFBooleanTrue);
    // AddValue leaves an existing key alone, while SetValue replaces its value. The count stays at
    // 1 throughout.
    CFDictionaryAddValue(dict, CFSTR("key"), kCFBooleanFalse);  // present: no change
    EXPECT_EQ(CFDictionaryGetValue(dict, key), kCFBooleanTrue);
    CFDictionarySetValue(dict, CFSTR("key"), kCFBooleanFalse);
    EXPECT_EQ(CFDictionaryGetValue(dict, key), kCFBooleanFalse);
    EXPECT_EQ(CFDictionaryGetCount(dict), 1);
    CFDictionaryRemoveValue(dict, key);
    EXPECT_FALSE(CFDictionaryContainsKey(dict, key));
    CFRelease(key);
    CFRelease(dict);
}

TEST(CFValues, FileUrlsNormaliseAndWalkComponents) {
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, CFSTR("/a//b/./TovraAssistant"),
                                                 kCFURLPOSIXPathStyle, false);
    UInt8 path[64];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, true, path, sizeof path));
    // The double slash and the "/./" are collapsed.
    EXPECT_STREQ(reinterpret_cast<char*>(path), "/a/b/TovraAssistant");
    CFURLRef parent = CFURLCreateCopyDeletingLastPathComponent(nullptr, url);
    CFURLRef top = CFURLCreateCopyDeletingLastPathComponent(nullptr, parent);
    CFURLRef root = CFURLCreateCopyDeletingLastPathComponent(nullptr, top);
    EXPECT_EQ(Text(CFURLGetString(parent)), "file:///a/b/");
    EXPECT_EQ(Text(CFURLGetString(root)), "file:///");
    // Each step drops one component, /a/b/ then /a/ then /, and nothing remains to drop at the
    // root.
    EXPECT_EQ(CFURLCreateCopyDeletingLastPathComponent(nullptr, root), nullptr);
    // The 19-character path plus its terminator cannot fit in 5 bytes.
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, true, path, 5));
    for (CFTypeRef value : {CFTypeRef(url), CFTypeRef(parent), CFTypeRef(top), CFTypeRef(root)})
        CFRelease(value);
}

TEST(CFValues, UuidsParsePrintAndInternConstants) {
    CFUUIDRef constant =
        CFUUIDGetConstantUUIDWithBytes(nullptr, 0x30, 0x01, 0x0C, 0x1C, 0x93, 0xBF, 0x11, 0xD8,
                                       0x8B, 0x5B, 0x00, 0x0A, 0x95, 0xAF, 0x9C, 0x6A);
    CFUUIDRef parsed =
        CFUUIDCreateFromString(nullptr, CFSTR("30010c1c-93bf-11d8-8b5b-000a95af9c6a"));
    // The constant built from 16 bytes must equal the UUID parsed from the lowercase text.
    // Printing gives uppercase with hyphens, and text without hyphens is refused.
    EXPECT_TRUE(CFEqual(constant, parsed));
    CFStringRef text = CFUUIDCreateString(nullptr, parsed);
    EXPECT_EQ(Text(text), "30010C1C-93BF-11D8-8B5B-000A95AF9C6A");
    EXPECT_EQ(CFUUIDCreateFromString(nullptr, CFSTR("30010C1C93BF11D88B5B000A95AF9C6A")), nullptr);
    CFRelease(text);
    CFRelease(parsed);
}

}  // namespace

namespace {

TEST(CFValues, FormatPrintsLikePrintf) {
    // The cast matches %llx's argument type. Hex digits print in lowercase.
    CFStringRef text = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%llx-TovraCamera"),
                                                static_cast<unsigned long long>(0x1A2B));
    EXPECT_TRUE(CFEqual(text, CFSTR("1a2b-TovraCamera")));
    CFRelease(text);
}

TEST(CFValues, NoBundleHoldsThisTestProgram) {
    // The test binary is not inside a bundle, so there is no main bundle, and an unknown
    // identifier finds nothing.
    EXPECT_EQ(CFBundleGetMainBundle(), nullptr);
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.tovra.nothing")), nullptr);
}

}  // namespace
