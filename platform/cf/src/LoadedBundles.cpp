// Bundles found through the code loaded in this process: the program and every shared object
// that lies in <bundle>/Contents/MacOS/.
#include <CoreFoundation/CFBundle.h>
#include <CoreFoundation/CFString.h>

#include <link.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// The last "/Contents/MacOS/" segment decides the folder: "/opt/App.bundle/Contents/MacOS/app"
// gives "/opt/App.bundle". A match at position 0 is rejected because it would leave an empty
// folder.
std::optional<std::string> BundleFolderOf(const std::string& code_path) {
    auto at = code_path.rfind("/Contents/MacOS/");
    if (at == std::string::npos || at == 0) return std::nullopt;
    return code_path.substr(0, at);
}

// readlink does not add a terminator, so the returned length builds the string. On failure it
// returns an empty path, for which BundleFolderOf finds no folder.
std::string ProgramPath() {
    std::vector<char> buffer(4096);
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return length > 0 ? std::string(buffer.data(), static_cast<size_t>(length)) : std::string();
}

// Entries with an empty name are skipped. Returning 0 lets dl_iterate_phdr go on to the next
// object.
int CollectPath(dl_phdr_info* info, size_t, void* data) {
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
        static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
    return 0;
}

// The program path comes first, so it is checked before any shared object.
std::vector<std::string> LoadedCodePaths() {
    std::vector<std::string> paths{ProgramPath()};
    dl_iterate_phdr(CollectPath, &paths);
    return paths;
}

// Bundles opened here live as long as the process, as callers do not own them.
class BundleCache {
public:
    // The lock stays held while the bundle is created, so two threads never create the same folder
    // twice. Failures are cached as nullptr, so a bad folder is not retried.
    CFBundleRef Get(const std::string& folder) {
        std::lock_guard guard(lock_);
        auto found = bundles_.find(folder);
        if (found != bundles_.end()) return found->second;
        CFURLRef url = CFURLCreateFromFileSystemRepresentation(
            nullptr, reinterpret_cast<const UInt8*>(folder.data()),
            static_cast<CFIndex>(folder.size()), true);
        CFBundleRef bundle = url == nullptr ? nullptr : CFBundleCreate(nullptr, url);
        if (url != nullptr) CFRelease(url);
        bundles_[folder] = bundle;
        return bundle;
    }

private:
    std::mutex lock_;
    std::map<std::string, CFBundleRef> bundles_;
};

// Allocated once and never deleted, so cached bundles stay reachable even during static
// destruction at exit.
BundleCache& Cache() {
    static auto* cache = new BundleCache;
    return *cache;
}

}  // namespace

extern "C" {

CFBundleRef CFBundleGetMainBundle() {
    auto folder = BundleFolderOf(ProgramPath());
    return folder ? Cache().Get(*folder) : nullptr;
}

// Rescans the loaded objects on every call and returns the first bundle whose identifier is equal,
// in load order.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier) {
    if (identifier == nullptr) return nullptr;
    for (const auto& path : LoadedCodePaths()) {
        auto folder = BundleFolderOf(path);
        if (!folder) continue;
        CFBundleRef bundle = Cache().Get(*folder);
        CFStringRef id = bundle == nullptr ? nullptr : CFBundleGetIdentifier(bundle);
        if (id != nullptr && CFEqual(id, identifier)) return bundle;
    }
    return nullptr;
}
}
