/*
 * Tells which processes use a shared-memory object, mainly through non-blocking
 * open-file-description record locks on single bytes of it, and as a fallback by scanning /proc.
 * Presence is a shared lock on one byte. Sole use and roles are exclusive locks, which fail while
 * any other description holds a conflicting lock. The /proc scan compares the device and inode of
 * every descriptor and mapping of the other processes.
 */
#include "SegmentPresence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "posix/UniqueFd.h"

namespace CamSharedMem {

namespace {

// F_OFD_SETLK fails at once on a conflict instead of waiting. The hold belongs to the open file
// description, so locking again converts that description's own hold.
bool SetLock(int fd, short type, off_t byte, off_t length = 1) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = length;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

bool SameObject(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool HasOpen(const std::string& proc, const struct stat& target) {
    std::unique_ptr<DIR, DirCloser> fds(opendir((proc + "/fd").c_str()));
    if (!fds) return false;
    while (dirent* e = readdir(fds.get())) {
        struct stat st {};
        if (e->d_name[0] != '.' && stat((proc + "/fd/" + e->d_name).c_str(), &st) == 0 &&
            SameObject(st, target))
            return true;
    }
    return false;
}

// A mapping outlives the descriptor it was made from: look at the maps as well.
bool HasMapped(const std::string& proc, const struct stat& target) {
    std::unique_ptr<FILE, FileCloser> maps(fopen((proc + "/maps").c_str(), "re"));
    if (!maps) return false;
    char line[512];
    while (fgets(line, sizeof line, maps.get())) {
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // A maps line holds address, permissions, offset, device as hex major:minor, then inode;
        // the first three fields are skipped.
        if (sscanf(line, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 &&
            inode == target.st_ino && makedev(major, minor) == target.st_dev)
            return true;
    }
    return false;
}

}  // namespace

bool ShowPresence(int fd) {
    return SetLock(fd, F_RDLCK, kAttachedLockByte);
}

bool TakeSoleUse(int fd) {
    return SetLock(fd, F_WRLCK, kAttachedLockByte);
}

// The second try comes after letting go: two leavers that each hold shared both fail to convert,
// and whichever retries after the other's unlock succeeds.
bool LeaveAsLast(int fd) {
    if (TakeSoleUse(fd)) return true;
    SetLock(fd, F_UNLCK, kAttachedLockByte);
    return TakeSoleUse(fd);
}

bool OthersPresent(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kAttachedLockByte;
    lock.l_len = 1;
    // GETLK reports only a lock that would conflict; this description's own hold never does, so
    // only other holders show.
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool ClaimRole(int fd, off_t byte) {
    return SetLock(fd, F_WRLCK, byte);
}

void DropHolds(int fd) {
    SetLock(fd, F_UNLCK, 0, 0);
}

bool NameStandsFor(const std::string& name, int fd) {
    posix::UniqueFd named(shm_open(name.c_str(), O_RDONLY, 0));
    struct stat a {
    }, b{};
    return named && fstat(named.get(), &a) == 0 && fstat(fd, &b) == 0 && SameObject(a, b);
}

bool OpenedElsewhere(int fd) {
    struct stat target {};
    if (fstat(fd, &target) != 0) return true;  // cannot tell: assume someone
    std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
    if (!proc) return true;
    const std::string self = std::to_string(getpid());
    while (dirent* e = readdir(proc.get())) {
        char* end = nullptr;
        strtol(e->d_name, &end, 10);
        // Only numeric entries are processes; this process is skipped, since it holds the object
        // itself.
        if (end == e->d_name || *end != 0 || self == e->d_name) continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        if (HasOpen(dir, target) || HasMapped(dir, target)) return true;
    }
    return false;
}

}  // namespace CamSharedMem
