/*
 * Keeps the plug-in's storage as a mutable dictionary mirrored in a property-list file. The
 * constructor loads the file, and each Write or Delete changes the dictionary under mMutex and
 * then rewrites the whole file. The host callbacks are static functions in a table. The host ref
 * points at that table's first member, so Of casts it back to Interface to reach the owning
 * object. Copy hands out a retained value, Changed only logs when verbose, and RequestChange
 * always reports the operation as unsupported.
 */
#include "StorageHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "posix/UniqueFd.h"

namespace {

// 1 << 20 is 1 MiB; a larger storage file is not loaded.
constexpr size_t kMaxStorageBytes = 1 << 20;

// Renders a four-character code for the log, high byte first. For example, 0x6C6E616D prints as
// "lnam". Any byte outside printable ASCII, 32 to 126, prints as '?'.
std::string Code(UInt32 c) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char ch = char((c >> shift) & 0xFF);
        s += (ch >= 32 && ch < 127) ? ch : '?';
    }
    return s;
}

bool ReadSmallFile(const std::string& path, std::vector<UInt8>& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    // One byte more than the cap is read, so an oversized file reads cap + 1 bytes and returns
    // false. An empty file returns true with no bytes, and Load then stops.
    out.resize(kMaxStorageBytes + 1);
    const size_t n = fread(out.data(), 1, out.size(), f);
    fclose(f);
    out.resize(n);
    return n <= kMaxStorageBytes;
}

void MakeParents(const std::string& path) {
    // The search starts at index 1 so a leading '/' does not produce mkdir(""). For "/a/b/s.plist"
    // it makes "/a" and then "/a/b" with mode 0700, and errors such as an existing folder are
    // ignored.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0700);
}

}  // namespace

// mStorage starts as an empty dictionary, so every method has one even when no file exists or the
// file fails to parse.
StorageHost::StorageHost(std::string path, bool verbose)
    : mInterface{{Changed, Copy, Write, Delete, RequestChange}, this},
      mPath(std::move(path)),
      mVerbose(verbose),
      mStorage(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks)) {
    Load();
}

StorageHost::~StorageHost() {
    CFRelease(mStorage);
}

std::string StorageHost::DefaultPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    std::string base = xdg && *xdg ? xdg : std::string(home ? home : "") + "/.config";
    return base + "/tovra/audio-host-storage.plist";
}

StorageHost& StorageHost::Of(AudioServerPlugInHostRef host) {
    // This works because Ref() returns &mInterface.base and base is the first member of Interface.
    return *reinterpret_cast<const Interface*>(host)->self;
}

// A storage file that is not a dictionary is ignored (and replaced at the next write).
void StorageHost::Load() {
    std::vector<UInt8> bytes;
    if (!ReadSmallFile(mPath, bytes) || bytes.empty()) return;
    CFDataRef data = CFDataCreate(nullptr, bytes.data(), CFIndex(bytes.size()));
    CFPropertyListRef plist =
        CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    if (!plist) return;
    if (CFGetTypeID(plist) == CFDictionaryGetTypeID()) {
        // The immutable parse result is swapped for a mutable copy so that later Write and Delete
        // calls can change it.
        CFRelease(mStorage);
        mStorage = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(plist));
    }
    CFRelease(plist);
}

// Written to a new file that replaces the old one, so a crash never leaves half a file.
bool StorageHost::Save() {
    CFDataRef data =
        CFPropertyListCreateData(nullptr, mStorage, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    if (!data) return false;
    MakeParents(mPath);
    const std::string temp = mPath + ".new";
    bool ok = false;
    {
        // The descriptor closes at the end of this block, before the rename. A failed open or
        // short write leaves the old file in place and returns false.
        posix::UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const auto n = size_t(CFDataGetLength(data));
        ok = fd.get() >= 0 && write(fd.get(), CFDataGetBytePtr(data), n) == ssize_t(n);
    }
    CFRelease(data);
    // A rename within one filesystem replaces the old file in a single step. If Save fails, the
    // change is still held in memory and goes out with the next successful Save.
    return ok && rename(temp.c_str(), mPath.c_str()) == 0;
}

OSStatus StorageHost::Changed(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                              const AudioObjectPropertyAddress* addresses) {
    // Notices are acknowledged with 0 whether or not they are logged.
    if (!Of(host).mVerbose) return 0;
    for (UInt32 i = 0; i < count; ++i)
        fprintf(stderr, "notice: object %u property '%s'\n", unsigned(object),
                Code(addresses[i].mSelector).c_str());
    return 0;
}

OSStatus StorageHost::Copy(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* out) {
    StorageHost& self = Of(host);
    if (!out || !key) return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(self.mMutex);
    CFTypeRef v = CFDictionaryGetValue(self.mStorage, key);
    *out = v ? CFRetain(v) : nullptr;
    return 0;
}

OSStatus StorageHost::Write(AudioServerPlugInHostRef host, CFStringRef key,
                            CFPropertyListRef data) {
    StorageHost& self = Of(host);
    if (!key || !data) return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(self.mMutex);
    // The dictionary's callbacks retain data and release any value that the key held before.
    CFDictionarySetValue(self.mStorage, key, data);
    return self.Save() ? 0 : kAudioHardwareUnspecifiedError;
}

OSStatus StorageHost::Delete(AudioServerPlugInHostRef host, CFStringRef key) {
    StorageHost& self = Of(host);
    if (!key) return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(self.mMutex);
    // Removing a key that is not there still rewrites the file.
    CFDictionaryRemoveValue(self.mStorage, key);
    return self.Save() ? 0 : kAudioHardwareUnspecifiedError;
}

OSStatus StorageHost::RequestChange(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*) {
    return kAudioHardwareUnsupportedOperationError;
}
