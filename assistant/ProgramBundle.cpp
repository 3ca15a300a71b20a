/*
 * Finds the bundle around the running executable: reads its path, turns it into a file URL, strips
 * three path components, and keeps the retained bundle until destruction.
 */
#include "ProgramBundle.h"

#include <unistd.h>

#include <vector>

#include "CAException.h"

namespace CMIO::DPA::Sample::Server {

namespace {

// The executable's path, first into a 1025-byte zeroed buffer, then into larger ones while the
// path does not fit.
std::string ExecutablePath() {
    std::vector<char> buffer(1025, 0);
    for (int round = 0; round < 8; ++round) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // A result that fills the whole buffer may be cut short, so only a shorter one is taken;
        // otherwise the buffer doubles, over at most eight tries (1025 bytes up to 131200).
        if (size_t(n) < buffer.size()) return std::string(buffer.data(), size_t(n));
        buffer.assign(buffer.size() * 2, 0);
    }
    return {};
}

}  // namespace

int ProgramBundle::BundleOf(const std::string& executable, CFBundleRef& bundle) {
    if (executable.empty()) return -1;
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8*>(executable.data()), CFIndex(executable.size()),
        false);
    if (!url) return -2;
    // Each round releases the previous URL; for example .../Plugin/Contents/Resources/exe becomes
    // .../Plugin/Contents/Resources, then .../Plugin/Contents, then .../Plugin.
    for (int i = 0; i < 3; ++i) {
        CFURLRef parent = CFURLCreateCopyDeletingLastPathComponent(nullptr, url);
        CFRelease(url);
        if (!parent) return -3;
        url = parent;
    }
    bundle = CFBundleCreate(nullptr, url);
    CFRelease(url);
    return bundle ? 0 : -4;
}

ProgramBundle::ProgramBundle() {
    ThrowIfError(BundleOf(ExecutablePath(), mBundle));
}

ProgramBundle::~ProgramBundle() {
    if (mBundle) CFRelease(mBundle);
}

}  // namespace CMIO::DPA::Sample::Server
