/*
 * Finds the device icon inside the plug-in's own bundle. CopyBundleURL locates the loaded library
 * through dladdr on one of its own functions and climbs three folders. CopyDeviceIconURL opens
 * that folder as a bundle, checks its identifier against kBundleId and asks it for the icon
 * resource. CFOwner releases the intermediate URL and bundle on every return path.
 */
#include "BundleResources.h"

#include <dlfcn.h>

#include <cstring>

#include "CFText.h"
#include "DriverIds.h"

namespace micplugin {

namespace {

// Owns one reference.
struct CFOwner {
    CFTypeRef ref;
    ~CFOwner() {
        if (ref) CFRelease(ref);
    }
};

CFURLRef CopyBundleURL() {
    Dl_info info{};
    // This function's own address lies in this library, so dli_fname is this library's path.
    if (dladdr(reinterpret_cast<const void*>(&CopyDeviceIconURL), &info) == 0 || !info.dli_fname)
        return nullptr;
    const auto* path = reinterpret_cast<const UInt8*>(info.dli_fname);
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, path,
                                                           CFIndex(strlen(info.dli_fname)), false);
    // Each parent replaces and releases the previous URL. If a parent cannot be made, the loop
    // stops and null is returned.
    for (int up = 0; up < 3 && url; ++up) {
        CFURLRef parent = CFURLCreateCopyDeletingLastPathComponent(nullptr, url);
        CFRelease(url);
        url = parent;
    }
    return url;
}

}  // namespace

CFURLRef CopyDeviceIconURL() {
    CFOwner url{CopyBundleURL()};
    if (!url.ref) return nullptr;
    CFOwner bundle{CFBundleCreate(nullptr, static_cast<CFURLRef>(url.ref))};
    if (!bundle.ref) return nullptr;
    // Cast back from the CFTypeRef held by CFOwner. The owner keeps the reference.
    auto* b = const_cast<CFBundleRef>(static_cast<const __CFBundle*>(bundle.ref));
    if (!EqualsText(CFBundleGetIdentifier(b), kBundleId)) return nullptr;
    return CFBundleCopyResourceURL(b, CFSTR("DeviceIcon"), CFSTR("icns"), nullptr);
}

}  // namespace micplugin
