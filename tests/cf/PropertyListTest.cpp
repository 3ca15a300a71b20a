// XML property lists: what is written reads back equal; hostile input is refused, not crashed on.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <string>

namespace {

CFDataRef DataOf(const std::string& text) {
    return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                        static_cast<CFIndex>(text.size()));
}

std::string TextOf(CFDataRef data) {
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                       static_cast<size_t>(CFDataGetLength(data)));
}

// The parse error is dropped, so failure shows only as a null result. The caller owns any non-null
// result.
CFPropertyListRef Parse(const std::string& text) {
    CFDataRef data = DataOf(text);
    CFErrorRef error = nullptr;
    CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, data, 0, nullptr, &error);
    if (error != nullptr) CFRelease(error);
    CFRelease(data);
    return plist;
}

// Byte-for-byte comparison: header, doctype, the self-closing empty array and the trailing
// newlines must all match exactly.
TEST(PropertyList, EmptyArrayIsTheFixedXmlDocument) {
    CFArrayRef empty = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
    CFDataRef data =
        CFPropertyListCreateData(nullptr, empty, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(TextOf(data),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<array/>\n</plist>\n");
    CFRelease(data);
    CFRelease(empty);
}

// Each value exercises a different path: a negative 64-bit integer, 0.1 (which compares equal only
// if written at full precision), bytes at or above 250 for base64, markup characters that must be
// escaped, a key of non-ASCII UTF-8 bytes, and an empty string.
TEST(PropertyList, EveryTypeRoundTrips) {
    int64_t integer = -1234567890123;
    double real = 0.1;
    const UInt8 bytes[] = {0, 1, 2, 250, 251, 252, 253};
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt64Type, &integer);
    CFNumberRef fraction = CFNumberCreate(nullptr, kCFNumberFloat64Type, &real);
    CFDataRef data = CFDataCreate(nullptr, bytes, sizeof bytes);
    const void* inner[] = {CFSTR("a<&>b"), kCFBooleanTrue, kCFBooleanFalse, data};
    CFArrayRef array = CFArrayCreate(nullptr, inner, 4, &kCFTypeArrayCallBacks);
    const void* keys[] = {CFSTR("int"), CFSTR("real"), CFSTR("list"), CFSTR("\xC3\xA9")};
    const void* values[] = {number, fraction, array, CFSTR("")};
    CFDictionaryRef dict = CFDictionaryCreate(
        nullptr, keys, values, 4, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDataRef xml =
        CFPropertyListCreateData(nullptr, dict, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    ASSERT_NE(xml, nullptr);
    CFPropertyListFormat format = 0;
    // The format out-parameter must report that the input was read as XML.
    CFPropertyListRef back = CFPropertyListCreateWithData(nullptr, xml, 0, &format, nullptr);
    ASSERT_NE(back, nullptr) << TextOf(xml);
    EXPECT_EQ(format, kCFPropertyListXMLFormat_v1_0);
    EXPECT_TRUE(CFEqual(back, dict)) << TextOf(xml);
    for (CFTypeRef value : {back, CFTypeRef(xml), CFTypeRef(dict), CFTypeRef(array),
                            CFTypeRef(data), CFTypeRef(fraction), CFTypeRef(number)})
        CFRelease(value);
}

// A URL is not a property-list type, so writing fails and fills the error.
TEST(PropertyList, NonPropertyListValuesAreRefusedWithAnError) {
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, CFSTR("/x"), kCFURLPOSIXPathStyle, false);
    CFErrorRef error = nullptr;
    EXPECT_EQ(CFPropertyListCreateData(nullptr, url, kCFPropertyListXMLFormat_v1_0, 0, &error),
              nullptr);
    ASSERT_NE(error, nullptr);
    CFRelease(error);
    // The test expects binary output to be refused even for a plain boolean. Here no error pointer
    // is passed.
    EXPECT_EQ(CFPropertyListCreateData(nullptr, kCFBooleanTrue, kCFPropertyListBinaryFormat_v1_0, 0,
                                       nullptr),
              nullptr);
    CFRelease(url);
}

// Each document breaks one rule: empty input, an unclosed root, a key without a value, a 20-digit
// integer beyond the int64 range, an unknown entity, a NUL character reference, bad base64, a bad
// date, trailing junk, and 10000 unclosed nested arrays.
TEST(PropertyList, MalformedDocumentsAreRefused) {
    std::string deep;
    for (int i = 0; i < 10000; ++i)
        deep += "<array>";
    for (const std::string& text :
         {std::string(""), std::string("<plist>"),
          std::string("<plist><dict><key>k</key></dict></plist>"),
          std::string("<plist><integer>99999999999999999999</integer></plist>"),
          std::string("<plist><string>&bogus;</string></plist>"),
          std::string("<plist><string>&#0;</string></plist>"),
          std::string("<plist><data>!!</data></plist>"),
          std::string("<plist><date>2001</date></plist>"),
          std::string("<plist><true/></plist>junk"), deep}) {
        CFPropertyListRef plist = Parse(text);
        // Only the first 60 characters are printed, so the deep case does not flood the output.
        EXPECT_EQ(plist, nullptr) << text.substr(0, 60);
        if (plist != nullptr) CFRelease(plist);
    }
}

TEST(PropertyList, ReadsEntitiesCommentsAndDoctype) {
    CFPropertyListRef plist = Parse(
        "<?xml version=\"1.0\"?>\n<!-- note -->\n<!DOCTYPE plist>\n<plist version=\"1.0\">"
        "<string>a&amp;b&#x41;&#66;</string></plist>\n");
    ASSERT_NE(plist, nullptr);
    // The entities resolve as &amp; to &, &#x41; to A and &#66; to B, so the string reads a&bAB.
    // The comment and the bare DOCTYPE are skipped.
    EXPECT_TRUE(CFEqual(plist, CFSTR("a&bAB")));
    CFRelease(plist);
}

}  // namespace
