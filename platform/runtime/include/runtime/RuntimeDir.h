// The per-user private runtime folder: $XDG_RUNTIME_DIR/tovra when XDG_RUNTIME_DIR is an
// absolute path, /tmp/tovra-<uid> otherwise. Sockets and locks that must reach only this user's
// processes live here.
//
// One rule for every user of it: a folder that is a symbolic link, not a folder, owned by someone
// else, or writable by group or others (entries may have been planted) is refused; a missing one
// is created 0700; our own folder that others could only read or enter is closed to 0700.
#pragma once

#include <sys/un.h>

#include <optional>
#include <string>

#include "posix/UniqueFd.h"

namespace tovra::runtime {

class RuntimeDir {
public:
    // The folder for this user, created or checked; nullopt when it is not safe to use.
    static std::optional<RuntimeDir> Open();
    // The same rule for a given folder.
    static std::optional<RuntimeDir> OpenAt(const std::string& path);
    // Where Open looks.
    static std::string DefaultPath();

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Socket address of FILE inside the folder, however long the folder's path is.
    sockaddr_un SocketAddress(const std::string& file) const;

private:
    RuntimeDir(std::string path, posix::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    std::string path_;
    posix::UniqueFd fd_;  // held open so a long path can be reached through /proc/self/fd
};

}  // namespace tovra::runtime
