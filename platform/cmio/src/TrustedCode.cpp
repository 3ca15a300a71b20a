#include "TrustedCode.h"

#include <posix/UniqueFd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tovra::cmio {
namespace {

[[noreturn]] void Refuse(const std::string& why) {
    throw std::runtime_error(why);
}

std::string RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
    if (real == nullptr) Refuse("cannot resolve " + path + ": " + std::strerror(errno));
    return real.get();
}

std::string Parent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Another user's file, or one that others may write to, could hold anybody's code. A folder
// others may write to is safe only with the sticky bit: nobody can replace what is not theirs.
void CheckOwner(const struct stat& info, const std::string& path) {
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        Refuse(path + " belongs to user " + std::to_string(info.st_uid) +
               ", neither root nor this user");
    const bool sticky_folder = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
    if ((info.st_mode & S_IWOTH) != 0 && !sticky_folder) Refuse("others can write to " + path);
}

void CheckFolder(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        Refuse(path + " is not a folder");
    CheckOwner(info, path);
}

}  // namespace

std::string TrustedCodePath(const std::string& bundle_path, const std::string& executable) {
    const std::string bundle = RealPath(bundle_path);
    const std::string code = RealPath(executable);
    if (code.compare(0, bundle.size() + 1, bundle + "/") != 0)
        Refuse("its code " + executable + " leads out of its bundle, to " + code);
    // From the folder holding the bundle down to the code's folder.
    std::vector<std::string> folders{Parent(code)};
    while (folders.back() != bundle)
        folders.push_back(Parent(folders.back()));
    folders.push_back(Parent(bundle));
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        CheckFolder(*folder);
    // Not blocking: a FIFO in place of the code must not hang the program.
    posix::UniqueFd fd(::open(code.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0)
        Refuse("cannot open its code " + code + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) Refuse("its code " + code + " is not a regular file");
    CheckOwner(info, code);
    return code;
}

}  // namespace tovra::cmio
