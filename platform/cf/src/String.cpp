/*
 * Immutable CFString objects hold UTF-8 text, and the C entry points here create, read, compare
 * and format them. Input bytes are checked against the requested encoding before a String is
 * built. Each String computes its UTF-16 length once, and CFStringGetLength reads that value.
 * Reading text back in a non-UTF-8 encoding succeeds only when the text is all 7-bit. Constant
 * strings are interned by content in a process-wide map and made immortal.
 */
#include "String.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace tovra::cf {
namespace {

// Length of the UTF-8 sequence led by LEAD and its code point's UTF-16 units; 0 when invalid.
struct Utf8Lead {
    // Sequence length in bytes, or 0 for a byte that cannot lead a sequence, such as a
    // continuation byte.
    int bytes;
    // Smallest code point that needs this many bytes; a decoded value below it is an overlong
    // encoding and is rejected.
    uint32_t min;
};

Utf8Lead LeadOf(unsigned char lead) {
    if (lead < 0x80) return {1, 0};
    if ((lead & 0xE0) == 0xC0) return {2, 0x80};
    if ((lead & 0xF0) == 0xE0) return {3, 0x800};
    if ((lead & 0xF8) == 0xF0) return {4, 0x10000};
    return {0, 0};
}

// Walks BYTES; returns the UTF-16 length, or -1 when the bytes are not UTF-8.
CFIndex Utf16LengthOf(std::string_view bytes) {
    CFIndex units = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        auto lead = LeadOf(static_cast<unsigned char>(bytes[i]));
        if (lead.bytes == 0 || i + lead.bytes > bytes.size()) return -1;
        // The mask keeps the payload bits of the lead byte. C3 A9 gives 0x03, then (0x03 << 6) |
        // 0x29 = 0xE9, one unit. F0 9F 98 80 builds up to 0x1F600, counted as two units.
        uint32_t code = lead.bytes == 1 ? bytes[i] : bytes[i] & (0x7F >> lead.bytes);
        for (int k = 1; k < lead.bytes; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return -1;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms such as C0 80, values past 0x10FFFF and surrogate code points each make
        // the whole input invalid.
        if (code < lead.min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
        units += code >= 0x10000 ? 2 : 1;
        i += lead.bytes;
    }
    return units;
}

bool IsAscii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool Encodable(std::string_view text, CFStringEncoding encoding) {
    // Any encoding other than UTF-8 is accepted only when every byte is 7-bit, since the stored
    // bytes then already read the same.
    return encoding == kCFStringEncodingUTF8 || IsAscii(text);
}

// MacRoman and ASCII input outside 7 bits is not needed by any caller; it is refused.
bool Decodable(std::string_view bytes, CFStringEncoding encoding) {
    // UTF-8 input must be well formed; 7-bit ASCII or MacRoman bytes are identical in UTF-8, so
    // they are stored unchanged.
    if (encoding == kCFStringEncodingUTF8) return IsUtf8(bytes);
    return (encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingMacRoman) &&
           IsAscii(bytes);
}

}  // namespace

bool IsUtf8(std::string_view bytes) {
    return Utf16LengthOf(bytes) >= 0;
}

// utf16_length_ is initialised after text_ because String.h declares it after text_; it is -1 when
// the text is not UTF-8.
String::String(std::string text)
    : Object(StaticTypeID()), text_(std::move(text)), utf16_length_(Utf16LengthOf(text_)) {}

CFTypeID String::StaticTypeID() {
    static const CFTypeID id = RegisterType("CFString");
    return id;
}

bool String::Equals(const Object& other) const {
    // The cast assumes OTHER is a String; equality is byte-for-byte on the UTF-8 text, the same
    // data Hash uses.
    return text_ == static_cast<const String&>(other).text_;
}

CFHashCode String::Hash() const {
    return std::hash<std::string>{}(text_);
}

CFStringRef String::Create(std::string text) {
    return Ref(new String(std::move(text)));
}

std::string_view TextOf(CFStringRef string) {
    auto* object = As<String>(string);
    // The view points into the String's own text and stays valid only while that object is alive.
    return object == nullptr ? std::string_view{} : std::string_view(object->Text());
}

}  // namespace tovra::cf

using tovra::cf::As;
using tovra::cf::String;
using tovra::cf::TextOf;

extern "C" {

CFTypeID CFStringGetTypeID() {
    return String::StaticTypeID();
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* c_str,
                                      CFStringEncoding encoding) {
    // strlen stops at the first NUL, so only the bytes before it are passed on.
    if (c_str == nullptr) return nullptr;
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(c_str),
                                   static_cast<CFIndex>(std::strlen(c_str)), encoding, false);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex num_bytes,
                                    CFStringEncoding encoding, Boolean) {
    // A null pointer is allowed only with zero bytes, which yields an empty string; the trailing
    // Boolean is ignored.
    if (num_bytes < 0 || (bytes == nullptr && num_bytes > 0)) return nullptr;
    std::string_view view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(num_bytes));
    if (!tovra::cf::Decodable(view, encoding)) return nullptr;
    return String::Create(std::string(view));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef string) {
    if (As<String>(string) == nullptr) return nullptr;
    // Strings are immutable, so a copy is the same object with one more reference.
    return static_cast<CFStringRef>(CFRetain(string));
}

CFIndex CFStringGetLength(CFStringRef string) {
    auto* object = As<String>(string);
    // Returns 0 for a null or non-string reference.
    return object == nullptr ? 0 : object->Utf16Length();
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair's two units need four;
    // other encodings count one byte per unit.
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size,
                           CFStringEncoding encoding) {
    auto* object = As<String>(string);
    if (object == nullptr || buffer == nullptr || buffer_size <= 0) return false;
    const auto& text = object->Text();
    // The text must be strictly shorter than the buffer so the terminator fits; "abc" needs a
    // buffer_size of at least 4. On failure the buffer holds an empty string.
    if (!tovra::cf::Encodable(text, encoding) || static_cast<CFIndex>(text.size()) >= buffer_size) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
    auto* object = As<String>(string);
    if (object == nullptr || !tovra::cf::Encodable(object->Text(), encoding)) return nullptr;
    // The pointer is into the String's own storage and lives only as long as STRING does.
    return object->Text().c_str();
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options) {
    std::string left(TextOf(a)), right(TextOf(b));
    // Only kCFCompareCaseInsensitive is looked at; other option bits are ignored.
    if (options & kCFCompareCaseInsensitive) {
        auto lower = [](std::string& s) {
            for (auto& c : s)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        };
        lower(left);
        lower(right);
    }
    // Byte order of UTF-8 text matches code point order, so a plain byte comparison sorts by code
    // point.
    int order = left.compare(right);
    return order < 0 ? kCFCompareLessThan : order > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

Boolean CFStringHasSuffix(CFStringRef string, CFStringRef suffix) {
    // Non-string arguments act as empty text, so a non-string suffix matches every string.
    return TextOf(string).ends_with(TextOf(suffix));
}

Boolean CFStringHasPrefix(CFStringRef string, CFStringRef prefix) {
    return TextOf(string).starts_with(TextOf(prefix));
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef, CFDictionaryRef, CFStringRef format, ...) {
    std::string pattern(TextOf(format));
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf pass consumes args while measuring, so a copy is kept for the second
    // pass that writes.
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, pattern.c_str(), args);
    va_end(args);
    std::string text;
    if (length > 0) {
        // One extra byte holds the terminator vsnprintf writes, and it is trimmed off afterwards;
        // a length of 0 leaves the text empty.
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), pattern.c_str(), again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    // A formatting error or output that is not UTF-8 yields null.
    if (length < 0 || !tovra::cf::IsUtf8(text)) return nullptr;
    return String::Create(std::move(text));
}

CFStringRef __CFStringMakeConstantString(const char* c_str) {
    static std::mutex lock;
    // The map is allocated and never freed, so interned strings outlive static destruction.
    static auto* constants = new std::map<std::string, const String*, std::less<>>;
    std::lock_guard guard(lock);
    auto found = constants->find(std::string_view(c_str));
    // Repeated calls with the same text return the same object.
    if (found != constants->end()) return String::Ref(found->second);
    auto* string = new String(c_str);
    // Constants are never destroyed, so holders need no matching release.
    string->MakeImmortal();
    constants->emplace(c_str, string);
    return String::Ref(string);
}
}
