// Bundles: a folder with Contents/Info.plist, Contents/MacOS and Contents/Resources.
#pragma once

#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFURL.h>

struct __CFBundle;
using CFBundleRef = __CFBundle*;

extern "C" {
extern const CFStringRef kCFBundleIdentifierKey;
extern const CFStringRef kCFBundleExecutableKey;
extern const CFStringRef kCFBundleNameKey;
extern const CFStringRef kCFBundleVersionKey;
extern const CFStringRef kCFBundleInfoDictionaryVersionKey;

CFTypeID CFBundleGetTypeID();
// NULL when the folder does not exist or its Info.plist is present but unreadable.
CFBundleRef CFBundleCreate(CFAllocatorRef alloc, CFURLRef bundle_url);
// The bundle that holds the running program, if it lies in one (not owned by the caller).
CFBundleRef CFBundleGetMainBundle();
// A bundle whose code is loaded in this process (the program or a plug-in), by its identifier
// (not owned by the caller); NULL when none is.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier);
CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle);
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle);
CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle);
// The resource "<name>.<type>" in Resources (or its SUB_DIR), if it exists.
CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef name, CFStringRef type,
                                 CFStringRef sub_dir);
}
