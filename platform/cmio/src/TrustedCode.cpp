#include "TrustedCode.h"

#include <posix/UniqueFd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tovra::cmio {
namespace {

[[noreturn]] void Refuse(const std::string& why) {
    throw std::runtime_error(why);
}

}  // namespace

std::string TrustedCodePath(const std::string&, const std::string& executable) {
    const std::string& code = executable;
    // Not blocking: a FIFO in place of the code must not hang the program.
    posix::UniqueFd fd(::open(code.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0)
        Refuse("cannot open its code " + code + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) Refuse("its code " + code + " is not a regular file");
    return code;
}

}  // namespace tovra::cmio
