/*
 * Builds CFBundle objects from a bundle directory on disk. CFBundleCreate checks that the URL
 * names a directory, reads Contents/Info.plist into a dictionary, and keeps both in a Bundle. The
 * C accessors look up keys in that dictionary and build URLs under Contents: the Resources
 * directory, the executable in MacOS, and named resources under Resources. Executable names with a
 * slash, "." or "..", and resource paths containing "..", give nullptr. A resource that does not
 * exist on disk also gives nullptr.
 */
#include "Bundle.h"

#include "PlistLimits.h"
#include "PlistReader.h"
#include "String.h"
#include "Url.h"

#include <posix/UniqueFd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tovra::cf {
namespace {

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

CFMutableDictionaryRef EmptyDictionary() {
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

// The bundle's Info.plist as a dictionary; an empty one when the file is absent, nullptr when it
// exists but is not a readable property-list dictionary. Only a regular file is read: a FIFO or
// device put in its place must not hang the program that looks at the bundle.
CFDictionaryRef ReadInfo(const std::string& bundle_path) {
    std::string path = bundle_path + "/Contents/Info.plist";
    // O_NONBLOCK keeps open itself from waiting on a FIFO, and the regular-file check below then
    // rejects it.
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // A missing file gives an empty dictionary, so a bundle without Info.plist still opens. Any
    // other open error makes CFBundleCreate fail.
    if (!fd) return errno == ENOENT ? EmptyDictionary() : nullptr;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return nullptr;
        // The size is checked before appending, so the text read can exceed kMaxPlistBytes by at
        // most one 4096-byte chunk before reading stops.
        if (n == 0 || text.size() > kMaxPlistBytes) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    auto result = ReadPlistXml(text);
    // Only a dictionary root is accepted, and the parser's reference passes to the caller.
    if (result.value != nullptr && CFGetTypeID(result.value) == CFDictionaryGetTypeID())
        return static_cast<CFDictionaryRef>(result.value);
    CFRelease(result.value);
    return nullptr;
}

CFURLRef ContentsChild(const Bundle& bundle, const std::string& relative, bool is_directory) {
    // The static cast holds because a Bundle's URL always comes from Url::Create in
    // CFBundleCreate.
    return Url::Create(As<Url>(bundle.Url())->Path() + "/Contents/" + relative, is_directory);
}

}  // namespace

// Retains the URL but takes over the info reference without retaining it, since ReadInfo already
// handed over ownership.
Bundle::Bundle(CFURLRef url, CFDictionaryRef info)
    : Object(StaticTypeID()), url_(static_cast<CFURLRef>(CFRetain(url))), info_(info) {}

Bundle::~Bundle() {
    CFRelease(info_);
    CFRelease(url_);
}

CFTypeID Bundle::StaticTypeID() {
    static const CFTypeID id = RegisterType("CFBundle");
    return id;
}

}  // namespace tovra::cf

using tovra::cf::As;
using tovra::cf::Bundle;
using tovra::cf::TextOf;
using tovra::cf::Url;

namespace {

const Bundle* BundleOf(CFBundleRef bundle) {
    return As<Bundle>(bundle);
}

}  // namespace

extern "C" {

const CFStringRef kCFBundleIdentifierKey = CFSTR("CFBundleIdentifier");
const CFStringRef kCFBundleExecutableKey = CFSTR("CFBundleExecutable");
const CFStringRef kCFBundleNameKey = CFSTR("CFBundleName");
const CFStringRef kCFBundleVersionKey = CFSTR("CFBundleVersion");
const CFStringRef kCFBundleInfoDictionaryVersionKey = CFSTR("CFBundleInfoDictionaryVersion");

CFTypeID CFBundleGetTypeID() {
    return Bundle::StaticTypeID();
}

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundle_url) {
    auto* url = As<Url>(bundle_url);
    if (url == nullptr || !tovra::cf::IsDirectory(url->Path())) return nullptr;
    CFDictionaryRef info = tovra::cf::ReadInfo(url->Path());
    if (info == nullptr) return nullptr;
    // The URL is rebuilt as a directory URL whatever the caller's URL said. The Holder drops this
    // local reference once Bundle has retained its own.
    tovra::cf::Holder<CFURLRef> folder(Url::Create(url->Path(), true));
    return static_cast<CFBundleRef>(const_cast<void*>((new Bundle(folder.get(), info))->Ref()));
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle) {
    auto* object = BundleOf(bundle);
    return object == nullptr ? nullptr : object->Info();
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
    return CFDictionaryGetValue(CFBundleGetInfoDictionary(bundle), key);
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
    auto value = CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleIdentifierKey);
    // A value that is not a string gives nullptr.
    return CFGetTypeID(value) == CFStringGetTypeID() ? static_cast<CFStringRef>(value) : nullptr;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
    auto* object = BundleOf(bundle);
    return object == nullptr ? nullptr : static_cast<CFURLRef>(CFRetain(object->Url()));
}

CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle) {
    auto* object = BundleOf(bundle);
    return object == nullptr ? nullptr : tovra::cf::ContentsChild(*object, "Resources", true);
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) {
    auto* object = BundleOf(bundle);
    auto name = TextOf(static_cast<CFStringRef>(
        CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleExecutableKey)));
    // The name must stay inside Contents/MacOS.
    if (object == nullptr || name.empty() || name.find('/') != std::string_view::npos ||
        name == "." || name == "..")
        return nullptr;
    // For example, CFBundleExecutable "tool" becomes Contents/MacOS/tool.
    return tovra::cf::ContentsChild(*object, "MacOS/" + std::string(name), false);
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef name, CFStringRef type,
                                 CFStringRef sub_dir) {
    auto* object = BundleOf(bundle);
    auto base = TextOf(name);
    if (object == nullptr || base.empty()) return nullptr;
    // For example, name "icon", type "png" and sub_dir "img" give Resources/img/icon.png.
    std::string relative = "Resources/";
    if (!TextOf(sub_dir).empty()) relative += std::string(TextOf(sub_dir)) + "/";
    relative += base;
    if (!TextOf(type).empty()) relative += "." + std::string(TextOf(type));
    // Any "..", even inside a name such as "a..b", rejects the lookup.
    if (relative.find("..") != std::string::npos) return nullptr;
    tovra::cf::Holder<CFURLRef> url(tovra::cf::ContentsChild(*object, relative, false));
    std::string path = As<Url>(url.get())->Path();
    if (!tovra::cf::Exists(path)) return nullptr;
    // An existing directory gets a fresh directory URL, and the Holder releases the file URL.
    if (tovra::cf::IsDirectory(path)) return Url::Create(path, true);
    // release() passes the Holder's reference to the caller.
    return url.release();
}
}
