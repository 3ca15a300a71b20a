/*
 * Finds the per-user runtime folder and vets it. OpenAt creates the folder if it is absent, opens
 * it without following links and checks the opened folder itself, so the checks and the kept
 * descriptor refer to the same object. SocketAddress falls back to a /proc/self/fd path through
 * that descriptor when the plain path does not fit.
 */
#include "runtime/RuntimeDir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tovra::runtime {

std::string RuntimeDir::DefaultPath() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/tovra";
    return "/tmp/tovra-" + std::to_string(geteuid());
}

std::optional<RuntimeDir> RuntimeDir::Open() {
    return OpenAt(DefaultPath());
}

std::optional<RuntimeDir> RuntimeDir::OpenAt(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // O_NOFOLLOW: a link planted in place of the folder is refused, not followed.
    posix::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return std::nullopt;
    // For example, 0775 is refused here, while 0755 passes and is narrowed to 0700 below.
    if ((st.st_mode & 022) != 0) return std::nullopt;
    if ((st.st_mode & 077) != 0 && fchmod(fd.get(), 0700) != 0) return std::nullopt;
    return RuntimeDir(path, std::move(fd));
}

sockaddr_un RuntimeDir::SocketAddress(const std::string& file) const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string full = File(file);
    if (full.size() >= sizeof(a.sun_path))
        full = "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + file;
    // Copying at most size-1 bytes keeps the zero left by a{} as the terminator.
    std::strncpy(a.sun_path, full.c_str(), sizeof(a.sun_path) - 1);
    return a;
}

}  // namespace tovra::runtime
