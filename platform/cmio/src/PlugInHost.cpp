/*
 * Loads the DAL plug-ins of the process once: one thread scans the plug-in folder while other
 * callers wait on a condition variable. Each bundle's Info.plist gives the factory name for the
 * CoreMediaIO type; the code path is resolved, loaded with dlopen, and its factory yields the
 * plug-in interface. The plug-in gets a registry ID before InitializeWithObjectID, so it can
 * create and publish objects while initialising. Any failure throws, and the folder loop logs it
 * and goes on with the next bundle. Teardown takes the whole list, tears each plug-in down, then
 * drops its registry objects and releases it.
 */
#include "PlugInHost.h"

#include "Registry.h"
#include "TrustedCode.h"

#include <CoreMediaIO/TovraHost.h>
#include <dlfcn.h>
#include <sysroot/SystemPath.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tovra::cmio {
namespace {

// LoadFolder catches any std::exception, so other errors from a bundle skip it the same way; this
// type only carries the reason.
struct SkipPlugIn : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Returns empty for null, for a non-string, or for text that does not fit in 1023 UTF-8 bytes;
// callers treat empty as absent.
std::string Text(CFStringRef string) {
    char buffer[1024];
    if (string == nullptr || CFGetTypeID(string) != CFStringGetTypeID() ||
        !CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8))
        return {};
    return buffer;
}

// Returns nullptr when the dictionary is null, the key is missing or the value has another type.
// The result follows the CF get rule and is not retained.
CFTypeRef ValueOfType(CFDictionaryRef dict, CFStringRef key, CFTypeID type) {
    if (dict == nullptr) return nullptr;
    CFTypeRef value = CFDictionaryGetValue(dict, key);
    return value != nullptr && CFGetTypeID(value) == type ? value : nullptr;
}

// An unparseable string counts as a mismatch.
bool IsUuid(CFStringRef text, const CFUUIDBytes& expected) {
    CFUUIDRef uuid = CFUUIDCreateFromString(nullptr, text);
    if (uuid == nullptr) return false;
    bool same = CFUUIDBytesEqual(CFUUIDGetUUIDBytes(uuid), expected);
    CFRelease(uuid);
    return same;
}

// The function name of the first factory the bundle registers for the CoreMediaIO type.
std::string FactoryName(CFBundleRef bundle) {
    // CFPlugInTypes maps type UUID strings to arrays of factory UUIDs, and CFPlugInFactories maps
    // factory UUIDs to function names.
    auto types = static_cast<CFDictionaryRef>(ValueOfType(
        CFBundleGetInfoDictionary(bundle), CFSTR("CFPlugInTypes"), CFDictionaryGetTypeID()));
    auto factories = static_cast<CFDictionaryRef>(ValueOfType(
        CFBundleGetInfoDictionary(bundle), CFSTR("CFPlugInFactories"), CFDictionaryGetTypeID()));
    if (types == nullptr || factories == nullptr)
        throw SkipPlugIn("its Info.plist names no plug-in types or factories");
    CFIndex count = CFDictionaryGetCount(types);
    std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(types, keys.data(), values.data());
    // Keys follow the order CFDictionaryGetKeysAndValues returns. Entries that are not the
    // CoreMediaIO type, or whose value is not an array, are passed over.
    for (CFIndex i = 0; i < count; ++i) {
        if (CFGetTypeID(keys[i]) != CFStringGetTypeID() ||
            !IsUuid(static_cast<CFStringRef>(keys[i]), kCMIOHardwarePlugInTypeIDBytes) ||
            CFGetTypeID(values[i]) != CFArrayGetTypeID())
            continue;
        auto ids = static_cast<CFArrayRef>(values[i]);
        for (CFIndex k = 0; k < CFArrayGetCount(ids); ++k) {
            auto name = Text(static_cast<CFStringRef>(
                ValueOfType(factories, static_cast<CFStringRef>(CFArrayGetValueAtIndex(ids, k)),
                            CFStringGetTypeID())));
            // A factory ID missing from CFPlugInFactories, or mapped to a non-string, yields an
            // empty name; the search then moves on.
            if (!name.empty()) return name;
        }
    }
    throw SkipPlugIn("it has no factory for the CoreMediaIO plug-in type");
}

// Prefers the bundle's own executable URL. Otherwise, or if the path exceeds 4096 bytes, it builds
// one from the bundle name: "/x/Cam.plugin" gives "/x/Cam.plugin/Contents/MacOS/Cam.so".
std::string ExecutablePath(CFBundleRef bundle, const std::string& bundle_path) {
    CFURLRef url = CFBundleCopyExecutableURL(bundle);
    if (url != nullptr) {
        UInt8 path[4096];
        bool ok = CFURLGetFileSystemRepresentation(url, true, path, sizeof path);
        CFRelease(url);
        if (ok) return reinterpret_cast<char*>(path);
    }
    auto stem = std::filesystem::path(bundle_path).stem().string();
    return bundle_path + "/Contents/MacOS/" + stem + ".so";
}

// The caller owns the returned bundle and must CFRelease it.
CFBundleRef OpenBundle(const std::string& path) {
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8*>(path.data()), static_cast<CFIndex>(path.size()),
        true);
    CFBundleRef bundle = url == nullptr ? nullptr : CFBundleCreate(nullptr, url);
    if (url != nullptr) CFRelease(url);
    if (bundle == nullptr) throw SkipPlugIn("it is not a readable bundle");
    return bundle;
}

CMIOHardwarePlugInRef CreatePlugIn(const std::string& executable, const std::string& factory) {
    // Never closed: a plug-in's threads and objects may outlive any attempt to use it.
    void* handle = ::dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw SkipPlugIn(std::string("cannot load its code: ") + ::dlerror());
    auto make = reinterpret_cast<CFPlugInFactoryFunction>(::dlsym(handle, factory.c_str()));
    if (make == nullptr) throw SkipPlugIn("its code has no factory " + factory);
    auto* unknown =
        static_cast<IUnknownVTbl**>(make(kCFAllocatorDefault, kCMIOHardwarePlugInTypeID));
    if (unknown == nullptr) throw SkipPlugIn("its factory made no plug-in");
    void* interface = nullptr;
    HRESULT result =
        (*unknown)->QueryInterface(unknown, kCMIOHardwarePlugInInterfaceIDBytes, &interface);
    (*unknown)->Release(unknown);
    if (result != S_OK || interface == nullptr)
        throw SkipPlugIn("it has no CoreMediaIO plug-in interface");
    return static_cast<CMIOHardwarePlugInRef>(interface);
}

}  // namespace

PlugInHost& PlugInHost::Get() {
    // Never deleted, so the host outlives static destruction at process exit.
    static auto* host = new PlugInHost;
    return *host;
}

void PlugInHost::EnsureLoaded() {
    std::unique_lock guard(lock_);
    // A plug-in calling back into the API while it loads would otherwise wait for itself forever.
    if (loader_ == std::this_thread::get_id()) return;
    // The wait ends when loading finished or when no thread is loading, which is the state before
    // the first call.
    loaded_changed_.wait(guard, [this] { return loaded_ || loader_ == std::thread::id{}; });
    if (loaded_) return;
    loader_ = std::this_thread::get_id();
    initing_or_exiting_ = true;
    // Unlocked while loading because LoadBundle takes lock_ itself, and plug-ins may call back in.
    guard.unlock();
    LoadFolder(PlugInFolder());
    guard.lock();
    initing_or_exiting_ = false;
    // Set even when nothing loaded, so a missing or empty folder is scanned only once.
    loaded_ = true;
    loader_ = {};
    loaded_changed_.notify_all();
}

// Counts only plug-ins that initialised.
int PlugInHost::LoadedCount() {
    std::lock_guard guard(lock_);
    return static_cast<int>(plug_ins_.size());
}

void PlugInHost::LoadFolder(const std::string& folder) {
    std::error_code error;
    std::vector<std::string> bundles;
    // The error_code overload makes a missing or unreadable folder give no bundles instead of
    // throwing.
    for (auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == ".plugin") bundles.push_back(entry.path().string());
    // Sorting by path fixes the load order, and so the order in which plug-in IDs are handed out.
    std::sort(bundles.begin(), bundles.end());
    for (auto& path : bundles) {
        try {
            LoadBundle(path);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "CoreMediaIO: skipping plug-in %s: %s\n", path.c_str(),
                         failure.what());
        }
    }
}

void PlugInHost::LoadBundle(const std::string& bundle_path) {
    CFBundleRef bundle = OpenBundle(bundle_path);
    std::string factory, executable;
    try {
        factory = FactoryName(bundle);
        executable = ExecutablePath(bundle, bundle_path);
    } catch (...) {
        // The bundle is released on both paths before any plug-in code is loaded.
        CFRelease(bundle);
        throw;
    }
    CFRelease(bundle);
    executable = TrustedCodePath(bundle_path, executable);
    CMIOHardwarePlugInRef plug_in = CreatePlugIn(executable, factory);
    // Registered before initialising so the plug-in knows its own ID and can create objects owned
    // by it.
    CMIOObjectID id = Registry::Get().AddPlugIn(plug_in);
    OSStatus status = (*plug_in)->InitializeWithObjectID(plug_in, id);
    if (status != kCMIOHardwareNoError) {
        // Forget also drops any objects the plug-in created or published during its failed
        // initialisation.
        Registry::Get().Forget(plug_in);
        (*plug_in)->Release(plug_in);
        char text[64];
        std::snprintf(text, sizeof text, "its initialisation failed with status %d", status);
        throw SkipPlugIn(text);
    }
    std::lock_guard guard(lock_);
    // Only plug-ins that initialised are kept, and only they are torn down later.
    plug_ins_.push_back(Loaded{bundle_path, plug_in, id});
}

void PlugInHost::TeardownAll() {
    std::vector<Loaded> plug_ins;
    {
        std::lock_guard guard(lock_);
        // The swap empties the shared list under the lock. Teardown then runs unlocked, since
        // plug-ins may call back in while they stop.
        plug_ins.swap(plug_ins_);
        // Stays true after teardown, and loaded_ is untouched, so later EnsureLoaded calls do not
        // load again.
        initing_or_exiting_ = true;
    }
    for (auto& loaded : plug_ins) {
        (*loaded.interface)->Teardown(loaded.interface);
        Registry::Get().Forget(loaded.interface);
        (*loaded.interface)->Release(loaded.interface);
    }
}

std::string PlugInFolder() {
    return tovra::SystemPath("/Library/CoreMediaIO/Plug-Ins/DAL");
}

int LoadPlugIns() {
    PlugInHost::Get().EnsureLoaded();
    // Called from inside a loading plug-in, this returns at once with the count loaded so far.
    return PlugInHost::Get().LoadedCount();
}

void TeardownPlugIns() {
    PlugInHost::Get().TeardownAll();
}

}  // namespace tovra::cmio
