// The per-user rendezvous directory: $XDG_RUNTIME_DIR/tovra, or /tmp/tovra-<uid> without one.
// It must be a real directory owned by this user with no access for anyone else.
#pragma once

#include <sys/un.h>

#include <optional>
#include <string>

namespace tovra::bootstrap {

class RuntimeDir {
public:
    // Creates the directory (0700) if needed and checks it; nullopt when it is not safe.
    static std::optional<RuntimeDir> Open();

    RuntimeDir(RuntimeDir&& o) noexcept;
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;
    ~RuntimeDir();

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Socket address of FILE inside the directory, however long the directory's path is.
    sockaddr_un SocketAddress(const std::string& file) const;

private:
    RuntimeDir(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::string path_;
    int fd_ = -1;  // held open so a long path can be reached through /proc/self/fd
};

// Service names become file names: printable ASCII without '/', not starting with '.', and at
// most kMaxServiceName characters.
inline constexpr size_t kMaxServiceName = 80;
bool IsValidServiceName(const char* name);

}  // namespace tovra::bootstrap
