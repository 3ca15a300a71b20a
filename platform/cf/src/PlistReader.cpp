/*
 * Reads an XML property list with a recursive-descent Parser that walks one cursor, pos_, over a
 * string_view. ReadTag skips whitespace, processing instructions, comments and DOCTYPE, then
 * returns the next tag's name and its closing and self-closing flags. Leaf reads the escaped text
 * up to the matching close tag. Value dispatches on the tag name and recurses through ArrayOf and
 * DictionaryOf with depth + 1, bounded by kMaxPlistDepth. Every failure throws ParseError, which
 * ReadPlistXml turns into a null value and a message.
 */
#include "PlistReader.h"

#include "Base64.h"
#include "PlistLimits.h"
#include "String.h"

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace tovra::cf {
namespace {

// Used only inside this parser and caught in ReadPlistXml, so it never reaches the C callers.
struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Attributes are dropped; only the element name and the two slash flags survive.
struct Tag {
    std::string name;
    bool closing = false;
    bool empty = false;  // <name/>
};

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Encodes one code point as 1 to 4 UTF-8 bytes. For example, 0xE9 gives 0xC0|3 = 0xC3 and
// 0x80|0x29 = 0xA9. Callers pass only values already checked by CharacterReference.
void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Takes the entity text without '&' and ';', so both "#x41" and "#65" give 65. The limit of 8
// digits keeps even 0xFFFFFFFF inside uint32_t, so the loop cannot overflow.
uint32_t CharacterReference(std::string_view entity) {
    bool hex = entity.starts_with("#x") || entity.starts_with("#X");
    auto digits = entity.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) throw ParseError("bad character reference");
    uint32_t code = 0;
    for (char c : digits) {
        // In decimal mode any non-digit gives -1. In hex mode 'a' to 'f' in either case give 10 to
        // 15.
        int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : hex && std::isxdigit(static_cast<unsigned char>(c))
                        ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                        : -1;
        if (value < 0) throw ParseError("bad character reference");
        code = code * (hex ? 16 : 10) + static_cast<uint32_t>(value);
    }
    // Rejects NUL, values past the Unicode range and UTF-16 surrogates, so AppendUtf8 never writes
    // an invalid sequence.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        throw ParseError("bad character reference");
    return code;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}
    CFTypeRef Document();

private:
    void SkipMisc();
    void SkipPast(std::string_view end);
    Tag ReadTag();
    std::string ReadText();
    void Expect(const Tag& tag, std::string_view name, bool closing);
    std::string Leaf(const Tag& open);
    CFTypeRef Value(const Tag& open, int depth);
    CFTypeRef ArrayOf(const Tag& open, int depth);
    CFTypeRef DictionaryOf(const Tag& open, int depth);
    CFTypeRef NumberOf(const Tag& open);
    CFTypeRef DataOf(const Tag& open);

    std::string_view text_;
    size_t pos_ = 0;
};

// Throws when the terminator never appears, so truncated markup cannot leave pos_ unchanged and
// loop forever.
void Parser::SkipPast(std::string_view end) {
    auto found = text_.find(end, pos_);
    if (found == std::string_view::npos) throw ParseError("unterminated markup");
    pos_ = found + end.size();
}

void Parser::SkipMisc() {
    // Loops so that any mix of whitespace, processing instructions, comments and DOCTYPE is
    // skipped before the next tag.
    for (;;) {
        while (pos_ < text_.size() && IsSpace(text_[pos_]))
            ++pos_;
        auto rest = text_.substr(pos_);
        if (rest.starts_with("<?"))
            SkipPast("?>");
        else if (rest.starts_with("<!--"))
            SkipPast("-->");
        else if (rest.starts_with("<!DOCTYPE"))
            SkipPast(">");
        else
            return;
    }
}

// Everything between '<' and the first '>' is taken as the tag. For example, "<integer/>" gives
// name "integer" with empty set, and "<plist version=\"1.0\">" gives name "plist".
Tag Parser::ReadTag() {
    SkipMisc();
    if (pos_ >= text_.size() || text_[pos_] != '<') throw ParseError("expected a tag");
    auto end = text_.find('>', pos_);
    if (end == std::string_view::npos) throw ParseError("unterminated tag");
    auto inside = text_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    Tag tag;
    if (inside.starts_with('/')) {
        tag.closing = true;
        inside.remove_prefix(1);
    }
    if (inside.ends_with('/')) {
        tag.empty = true;
        inside.remove_suffix(1);
    }
    size_t name_end = 0;
    while (name_end < inside.size() && !IsSpace(inside[name_end]))
        ++name_end;
    tag.name = std::string(inside.substr(0, name_end));
    if (tag.name.empty()) throw ParseError("empty tag");
    return tag;
}

std::string Parser::ReadText() {
    std::string out;
    // Stops at the next '<', which is where the closing tag begins, and decodes entities on the
    // way.
    while (pos_ < text_.size() && text_[pos_] != '<') {
        char c = text_[pos_];
        if (c != '&') {
            out += c;
            ++pos_;
            continue;
        }
        auto semi = text_.find(';', pos_);
        // Allows at most 11 characters between '&' and ';', enough for "#x10FFFF", so a stray '&'
        // cannot scan far ahead.
        if (semi == std::string_view::npos || semi - pos_ > 12) throw ParseError("bad entity");
        auto entity = text_.substr(pos_ + 1, semi - pos_ - 1);
        pos_ = semi + 1;
        if (entity == "amp")
            out += '&';
        else if (entity == "lt")
            out += '<';
        else if (entity == "gt")
            out += '>';
        else if (entity == "quot")
            out += '"';
        else if (entity == "apos")
            out += '\'';
        else if (entity.starts_with('#'))
            AppendUtf8(out, CharacterReference(entity));
        else
            throw ParseError("unknown entity");
    }
    return out;
}

void Parser::Expect(const Tag& tag, std::string_view name, bool closing) {
    // A self-closing tag never satisfies Expect, so "<array/>" cannot stand in for a close tag.
    if (tag.name != name || tag.closing != closing || tag.empty)
        throw ParseError("expected " + std::string(closing ? "</" : "<") + std::string(name) + ">");
}

std::string Parser::Leaf(const Tag& open) {
    // A self-closing element has no text and no close tag, so it yields an empty string.
    if (open.empty) return {};
    auto text = ReadText();
    Expect(ReadTag(), open.name, true);
    return text;
}

CFTypeRef Parser::NumberOf(const Tag& open) {
    auto text = Leaf(open);
    // errno is cleared because strtoll and strtod set it only on failure.
    errno = 0;
    char* end = nullptr;
    if (open.name == "integer") {
        // A "0x" anywhere switches to base 16, and strtoll accepts the prefix in that base, so
        // "0x1F" gives 31 and "-0x10" gives -16.
        bool hex = text.find("0x") != std::string::npos || text.find("0X") != std::string::npos;
        long long value = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
        // The whole text must be consumed, so "12abc" fails and out-of-range values fail through
        // ERANGE.
        if (text.empty() || *end != '\0' || errno != 0) throw ParseError("bad integer");
        return CFNumberCreate(nullptr, kCFNumberLongLongType, &value);
    }
    // These three spellings match what the writer emits. end stays null for them, which the
    // following check treats as fully consumed.
    double value = text == "nan"         ? NAN
                   : text == "+infinity" ? INFINITY
                   : text == "-infinity" ? -INFINITY
                                         : std::strtod(text.c_str(), &end);
    if (text.empty() || (end != nullptr && *end != '\0')) throw ParseError("bad real");
    return CFNumberCreate(nullptr, kCFNumberFloat64Type, &value);
}

CFTypeRef Parser::DataOf(const Tag& open) {
    // Base64Decode signals malformed input with an empty optional.
    auto bytes = Base64Decode(Leaf(open));
    if (!bytes) throw ParseError("bad data");
    return CFDataCreate(nullptr, bytes->data(), static_cast<CFIndex>(bytes->size()));
}

CFTypeRef Parser::ArrayOf(const Tag& open, int depth) {
    // With kCFTypeArrayCallBacks the array retains each element it appends.
    Holder<CFMutableArrayRef> array(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    if (open.empty) return array.release();
    for (;;) {
        auto tag = ReadTag();
        // The first closing tag ends the array and must be </array>. Any other tag starts another
        // element one level deeper.
        if (tag.closing) {
            Expect(tag, "array", true);
            return array.release();
        }
        Holder<CFTypeRef> element(Value(tag, depth + 1));
        CFArrayAppendValue(array.get(), element.get());
    }
}

CFTypeRef Parser::DictionaryOf(const Tag& open, int depth) {
    Holder<CFMutableDictionaryRef> dict(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (open.empty) return dict.release();
    for (;;) {
        auto tag = ReadTag();
        if (tag.closing) {
            Expect(tag, "dict", true);
            return dict.release();
        }
        // Entries must alternate <key> and a value.
        if (tag.name != "key" || tag.closing) throw ParseError("expected <key>");
        Holder<CFStringRef> key(String::Create(Leaf(tag)));
        // CFDictionarySetValue replaces the value of a repeated key, so the last occurrence wins.
        Holder<CFTypeRef> value(Value(ReadTag(), depth + 1));
        CFDictionarySetValue(dict.get(), key.get(), value.get());
    }
}

CFTypeRef Parser::Value(const Tag& open, int depth) {
    // The root value is depth 0 and each container adds one, so values down to depth 64 are
    // accepted.
    if (depth > kMaxPlistDepth) throw ParseError("nested too deeply");
    if (open.closing) throw ParseError("unexpected </" + open.name + ">");
    if (open.name == "string") {
        auto text = Leaf(open);
        if (!IsUtf8(text)) throw ParseError("string is not UTF-8");
        return String::Create(std::move(text));
    }
    if (open.name == "integer" || open.name == "real") return NumberOf(open);
    if (open.name == "true" || open.name == "false") {
        // Both <true/> and <true></true> are accepted.
        if (!open.empty) Expect(ReadTag(), open.name, true);
        // Retained because the caller owns the returned value.
        return CFRetain(open.name == "true" ? kCFBooleanTrue : kCFBooleanFalse);
    }
    if (open.name == "data") return DataOf(open);
    if (open.name == "array") return ArrayOf(open, depth);
    if (open.name == "dict") return DictionaryOf(open, depth);
    throw ParseError("unsupported element <" + open.name + ">");
}

CFTypeRef Parser::Document() {
    auto tag = ReadTag();
    // The <plist> wrapper is optional; a bare value such as "<string>x</string>" is also a
    // document.
    bool wrapped = tag.name == "plist" && !tag.closing;
    if (wrapped && tag.empty) throw ParseError("empty plist");
    Holder<CFTypeRef> value(Value(wrapped ? ReadTag() : tag, 0));
    if (wrapped) Expect(ReadTag(), "plist", true);
    // Only whitespace, comments, processing instructions or DOCTYPE may follow the value.
    SkipMisc();
    if (pos_ != text_.size()) throw ParseError("junk after the property list");
    return value.release();
}

}  // namespace

PlistReadResult ReadPlistXml(std::string_view text) {
    // The size is checked before any parsing, against a limit of 16 MiB.
    if (text.size() > kMaxPlistBytes) return {nullptr, "property list too large"};
    try {
        return {Parser(text).Document(), {}};
    } catch (const ParseError& error) {
        return {nullptr, error.what()};
    }
}

}  // namespace tovra::cf
