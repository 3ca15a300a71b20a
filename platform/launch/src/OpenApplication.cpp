/*
 * Resolves a .app bundle path to the executable inside it and starts that executable detached with
 * the given extra arguments. ApplicationProgram strips trailing slashes and rejects relative
 * paths, paths with a '..' component and names that do not end in .app. It then builds
 * <bundle>/Contents/MacOS/<name> through tovra::SystemPath. OpenApplication turns an empty result
 * into ENOENT and passes the program plus arguments to SpawnDetached.
 */
#include "launch/OpenApplication.h"

#include <sysroot/SystemPath.h>

#include "launch/SpawnDetached.h"

#include <cerrno>

namespace tovra::launch {

namespace {

bool HasParentComponent(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        // Only a whole component equal to '..' counts, so 'a..b' or '...' does not; the loop runs
        // until start passes path.size() so the last component is checked too.
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string ApplicationProgram(const std::string& bundlePath) {
    std::string path = bundlePath;
    // A lone '/' is kept, and '/A/x.app//' becomes '/A/x.app'.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string suffix = ".app";
    if (path.empty() || path[0] != '/' || HasParentComponent(path) ||
        path.size() <= suffix.size() ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    const size_t slash = path.rfind('/');
    // For '/Apps/Foo.app', slash is 5 and the length is 13-5-1-4=3, giving 'Foo'; '/.app' yields
    // an empty name, rejected below.
    const std::string name = path.substr(slash + 1, path.size() - slash - 1 - suffix.size());
    if (name.empty()) return {};
    return tovra::SystemPath(path + "/Contents/MacOS/" + name);
}

int OpenApplication(const std::string& bundlePath, const std::vector<std::string>& args) {
    std::string program = ApplicationProgram(bundlePath);
    if (program.empty()) return ENOENT;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return SpawnDetached(argv);
}

}  // namespace tovra::launch
