#include "Url.h"

#include "String.h"

#include <unistd.h>

#include <cstring>
#include <vector>

namespace tovra::cf {
namespace {

std::string CurrentDirectory() {
    std::vector<char> buffer(4096);
    // A failed getcwd, including a directory longer than the buffer, falls back to the root.
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "/";
    return buffer.data();
}

// Absolute, without empty or "." components and without a trailing slash.
std::string Normalised(std::string_view path) {
    std::string absolute =
        path.starts_with('/') ? std::string(path) : CurrentDirectory() + "/" + std::string(path);
    std::string out;
    size_t i = 0;
    while (i < absolute.size()) {
        size_t end = absolute.find('/', i);
        if (end == std::string::npos) end = absolute.size();
        std::string_view part(absolute.data() + i, end - i);
        // ".." components are kept as they are; with a working directory of "/home", "a//./b/"
        // gives "/home/a/b".
        if (!part.empty() && part != ".") out.append("/").append(part);
        i = end + 1;
    }
    // Input made only of slashes and "." components becomes the root.
    return out.empty() ? "/" : out;
}

std::string FileUrlText(const std::string& path, bool is_directory) {
    std::string text = "file://";
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : path) {
        // Every other byte, including each byte of a multi-byte UTF-8 character, becomes %XX in
        // uppercase hex; a space becomes "%20".
        bool plain = std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr;
        if (plain) {
            text += static_cast<char>(c);
        } else {
            text += '%';
            text += kHex[c >> 4];
            text += kHex[c & 15];
        }
    }
    if (is_directory && path != "/") text += '/';
    return text;
}

}  // namespace

// The initialisers depend on the member order in Url.h: is_directory_ reads path_, and string_
// reads both, so that order must stay. The root is always a directory.
Url::Url(std::string path, bool is_directory)
    : Object(StaticTypeID()),
      path_(Normalised(path)),
      is_directory_(is_directory || path_ == "/"),
      string_(String::Create(FileUrlText(path_, is_directory_))) {}

Url::~Url() {
    // Releases the reference Create returned for the URL string.
    CFRelease(string_);
}

CFTypeID Url::StaticTypeID() {
    static const CFTypeID id = RegisterType("CFURL");
    return id;
}

CFURLRef Url::Create(std::string path, bool is_directory) {
    return static_cast<CFURLRef>((new Url(std::move(path), is_directory))->Ref());
}

CFStringRef Url::String() const {
    // Returned without a new reference; it lives as long as the Url.
    return string_;
}

bool Url::Equals(const Object& other) const {
    auto& that = static_cast<const Url&>(other);
    return path_ == that.path_ && is_directory_ == that.is_directory_;
}

CFHashCode Url::Hash() const {
    // Uses only the path, which keeps equal Urls hashing equal.
    return std::hash<std::string>{}(path_);
}

}  // namespace tovra::cf

using tovra::cf::As;
using tovra::cf::TextOf;
using tovra::cf::Url;

namespace {

std::string_view LastComponent(const std::string& path) {
    if (path == "/") return "/";
    // Stored paths are absolute with no trailing slash, so rfind always finds a slash; "/a/b.txt"
    // gives "b.txt".
    return std::string_view(path).substr(path.rfind('/') + 1);
}

bool ValidPath(std::string_view path) {
    // Refusing NUL bytes keeps the stored path usable as a C string.
    return !path.empty() && path.find('\0') == std::string_view::npos && tovra::cf::IsUtf8(path);
}

}  // namespace

extern "C" {

CFTypeID CFURLGetTypeID() {
    return Url::StaticTypeID();
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef path, CFURLPathStyle style,
                                       Boolean is_directory) {
    auto text = TextOf(path);
    if (style != kCFURLPOSIXPathStyle || !ValidPath(text)) return nullptr;
    return Url::Create(std::string(text), is_directory);
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer,
                                                 CFIndex length, Boolean is_directory) {
    if (buffer == nullptr || length <= 0) return nullptr;
    std::string_view text(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
    if (!ValidPath(text)) return nullptr;
    return Url::Create(std::string(text), is_directory);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex max_length) {
    auto* object = As<Url>(url);
    if (object == nullptr || buffer == nullptr) return false;
    const auto& path = object->Path();
    // The path must be shorter than max_length so its terminator fits.
    if (static_cast<CFIndex>(path.size()) >= max_length) return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle style) {
    auto* object = As<Url>(url);
    if (object == nullptr || style != kCFURLPOSIXPathStyle) return nullptr;
    return tovra::cf::String::Create(object->Path());
}

CFStringRef CFURLGetString(CFURLRef url) {
    auto* object = As<Url>(url);
    return object == nullptr ? nullptr : object->String();
}

Boolean CFURLHasDirectoryPath(CFURLRef url) {
    auto* object = As<Url>(url);
    return object != nullptr && object->IsDirectory();
}

CFStringRef CFURLCopyLastPathComponent(CFURLRef url) {
    auto* object = As<Url>(url);
    if (object == nullptr) return nullptr;
    return tovra::cf::String::Create(std::string(LastComponent(object->Path())));
}

CFStringRef CFURLCopyPathExtension(CFURLRef url) {
    auto* object = As<Url>(url);
    if (object == nullptr) return nullptr;
    auto last = LastComponent(object->Path());
    auto dot = last.rfind('.');
    // A leading dot, as in ".profile", means no extension; "a.tar.gz" gives "gz", and "name."
    // gives an empty string.
    if (dot == std::string_view::npos || dot == 0) return nullptr;
    return tovra::cf::String::Create(std::string(last.substr(dot + 1)));
}

CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef, CFURLRef url) {
    auto* object = As<Url>(url);
    if (object == nullptr || object->Path() == "/") return nullptr;
    const auto& path = object->Path();
    auto slash = path.rfind('/');
    // "/a/b" gives "/a", and "/a" gives the root; the result is always a directory.
    return Url::Create(slash == 0 ? "/" : path.substr(0, slash), true);
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef component,
                                               Boolean is_directory) {
    auto* object = As<Url>(url);
    auto text = TextOf(component);
    if (object == nullptr || !ValidPath(text)) return nullptr;
    // The joined path is normalised again in Url's constructor, so "x/./y" or a leading slash in
    // COMPONENT collapses.
    return Url::Create(object->Path() + "/" + std::string(text), is_directory);
}
}
