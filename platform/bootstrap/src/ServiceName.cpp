#include "RuntimeDir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tovra::bootstrap {

namespace {

std::string BaseDir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/tovra";
    return "/tmp/tovra-" + std::to_string(getuid());
}

}  // namespace

std::optional<RuntimeDir> RuntimeDir::Open() {
    std::string path = BaseDir();
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0) {
        close(fd);
        return std::nullopt;
    }
    return RuntimeDir(std::move(path), fd);
}

RuntimeDir::RuntimeDir(RuntimeDir&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) {
    o.fd_ = -1;
}

RuntimeDir::~RuntimeDir() {
    if (fd_ >= 0) close(fd_);
}

sockaddr_un RuntimeDir::SocketAddress(const std::string& file) const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string full = File(file);
    if (full.size() >= sizeof(a.sun_path))
        full = "/proc/self/fd/" + std::to_string(fd_) + "/" + file;
    std::strncpy(a.sun_path, full.c_str(), sizeof(a.sun_path) - 1);
    return a;
}

bool IsValidServiceName(const char* name) {
    if (!name || name[0] == '\0' || name[0] == '.') return false;
    const size_t len = strnlen(name, kMaxServiceName + 1);
    if (len > kMaxServiceName) return false;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c <= ' ' || c >= 0x7f || c == '/') return false;
    }
    return std::strstr(name, "..") == nullptr;
}

}  // namespace tovra::bootstrap
