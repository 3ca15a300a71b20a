/*
 * Lends sealed, fixed-size memfd buffers to receivers, one pool per destination connection, and
 * takes them back when the receiver returns them over that same socket. Fill acquires a buffer of
 * the rounded size, either a free one of exactly that capacity or a new memfd, copies the data in,
 * records it as lent and hands out its descriptor. Each Acquire and Outstanding drains pending
 * hand-backs without blocking, and TakeBack either recycles a returned buffer into the free list
 * or counts down a virtual copy's pages. All state is behind one mutex, which the fork handlers
 * hold across fork and the child clears.
 */
#include "RegionPool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "CopyIn.h"
#include "ForkGuard.h"
#include "VmRegions.h"

namespace tovra::mach {

namespace {

// Payload of every hand-back; TakeBackReturns drops any message whose payload is not exactly these
// four bytes.
constexpr char kReturnTag[4] = {'T', 'V', 'R', 'B'};

}  // namespace

// The source is left with a null pointer, so its destructor unmaps nothing.
RegionPool::Mapping::Mapping(Mapping&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), length_(o.length_) {}

// Unmaps the mapping held now before taking over the other one.
RegionPool::Mapping& RegionPool::Mapping::operator=(Mapping&& o) noexcept {
    if (this != &o) {
        if (p_) munmap(p_, length_);
        p_ = std::exchange(o.p_, nullptr);
        length_ = o.length_;
    }
    return *this;
}

RegionPool::Mapping::~Mapping() {
    if (p_) munmap(p_, length_);
}

RegionPool& RegionPool::Get() {
    // Allocated once and never deleted, so no destructor runs at exit.
    static RegionPool* pool = new RegionPool;
    InstallForkGuard();
    return *pool;
}

// Held across fork so the child never inherits a half-updated pool; UnlockAfterFork releases it in
// the parent.
void RegionPool::LockForFork() {
    mutex_.lock();
}
void RegionPool::UnlockAfterFork() {
    mutex_.unlock();
}

// The child inherits the mutex locked from LockForFork and must unlock it after clearing.
void RegionPool::ResetInChild() {
    pools_.clear();  // the child lends nothing of the parent's
    outstanding_.clear();
    mutex_.unlock();
}

// Caller holds mutex_. Pools whose destination socket has been released are pruned first, so a new
// SharedFd that reuses a freed UniqueFd address always gets a fresh pool, not a stale one.
RegionPool::Pool& RegionPool::PoolFor(const SharedFd& dest) {
    for (auto it = pools_.begin(); it != pools_.end();) {
        it = it->second.dest.expired() ? pools_.erase(it) : std::next(it);
    }
    Pool& pool = pools_[dest.get()];
    pool.dest = dest;
    return pool;
}

void RegionPool::TakeBackReturns(int destFd, Pool& pool) {
    // At most 64 messages per call, so a chatty receiver cannot hold the caller here; an EINTR
    // retry also uses up one turn.
    for (int i = 0; i < 64; ++i) {
        char tag[sizeof(kReturnTag)] = {};
        // Room for two descriptors, so a message carrying a second one is still read whole and
        // then rejected.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)];
        iovec iov{tag, sizeof(tag)};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(destFd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        // Zero or an error such as EAGAIN means nothing more is queued, or the peer is gone.
        if (n <= 0) return;
        std::vector<UniqueFd> fds;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // Descriptor count from the header length: one fd gives cmsg_len == CMSG_LEN(4), so
            // (CMSG_LEN(4) - CMSG_LEN(0)) / 4 == 1.
            for (size_t k = 0; k < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++k) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
                fds.emplace_back(fd);
            }
        }
        // A malformed message is skipped; its descriptors close when fds goes out of scope.
        if (n != sizeof(tag) || std::memcmp(tag, kReturnTag, sizeof(tag)) != 0 || fds.size() != 1)
            continue;
        TakeBack(pool, std::move(fds[0]));
    }
}

// Only a buffer or pages this process lent to this destination are taken back.
void RegionPool::TakeBack(Pool& pool, UniqueFd fd) {
    // Matched by inode, since the returned descriptor is a new number for the same memfd. A
    // recycled buffer must keep the free list within 16 entries and 96 MiB including itself: with
    // 90 MiB free, an 8 MiB return is dropped, closing the fd and unmapping it.
    const ino_t ino = InodeOf(fd.get());
    for (auto it = pool.lent.begin(); it != pool.lent.end(); ++it) {
        if (it->ino != ino) continue;
        size_t bytes = it->map.length();
        for (const Buffer& b : pool.free)
            bytes += b.map.length();
        if (pool.free.size() < kMaxFree && bytes <= kMaxFreeBytes)
            pool.free.push_back({std::move(fd), std::move(it->map)});
        pool.lent.erase(it);
        return;
    }
    // Not a lent buffer: one virtual-copy entry is removed per hand-back, and the count never goes
    // below zero; unknown inodes are ignored.
    auto held = std::find(pool.lentPages.begin(), pool.lentPages.end(), ino);
    if (held == pool.lentPages.end()) return;
    pool.lentPages.erase(held);
    auto count = outstanding_.find(ino);
    if (count != outstanding_.end() && count->second > 0) --count->second;
}

// One entry per message, so a receiver sent the same pages twice must hand them back twice.
void RegionPool::NoteLent(const SharedFd& dest, ino_t ino) {
    std::lock_guard lock(mutex_);
    PoolFor(dest).lentPages.push_back(ino);
    ++outstanding_[ino];
}

// Answers zero without draining when nothing is out; otherwise it drains every live destination,
// because the pages may have gone to several.
size_t RegionPool::Outstanding(ino_t ino) {
    std::lock_guard lock(mutex_);
    auto count = outstanding_.find(ino);
    if (count == outstanding_.end() || count->second == 0) return 0;
    for (auto& [key, pool] : pools_) {
        if (auto dest = pool.dest.lock()) TakeBackReturns(dest->get(), pool);
    }
    return count->second;
}

// Afterwards TakeBack finds nothing for this inode, so late hand-backs of it change no count.
void RegionPool::Forget(ino_t ino) {
    std::lock_guard lock(mutex_);
    outstanding_.erase(ino);
    for (auto& [key, pool] : pools_)
        std::erase(pool.lentPages, ino);
}

RegionPool::Buffer RegionPool::Acquire(const SharedFd& dest, size_t capacity) {
    {
        // The lock covers only the free-list search, so memfd creation and mmap run unlocked.
        // Hand-backs are drained first so they can be reused at once.
        std::lock_guard lock(mutex_);
        Pool& pool = PoolFor(dest);
        TakeBackReturns(dest->get(), pool);
        for (auto it = pool.free.begin(); it != pool.free.end(); ++it) {
            if (it->map.length() != capacity) continue;
            Buffer b = std::move(*it);
            pool.free.erase(it);
            return b;
        }
    }
    // Shrink and grow are sealed, and so is further sealing; writes are not. On any failure an
    // empty Buffer comes back and the memfd closes with fd.
    UniqueFd fd(memfd_create("tovra-ool", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd || ftruncate(fd.get(), static_cast<off_t>(capacity)) != 0 ||
        fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return {};
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return {};
    return {std::move(fd), Mapping(p, capacity)};
}

void RegionPool::Lend(const SharedFd& dest, ino_t ino, Mapping map) {
    std::lock_guard lock(mutex_);
    Pool& pool = PoolFor(dest);
    pool.lent.push_back({ino, std::move(map)});
    // Popping destroys the Mapping, which unmaps it.
    if (pool.lent.size() > kMaxLent) pool.lent.pop_front();  // forgotten: not taken back
}

mach_msg_return_t RegionPool::Fill(const SharedFd& dest, const void* data, uint32_t size,
                                   SharedFd& out) {
    // The capacity is rounded with VmRegions::RoundUp, so sizes that round alike share pooled
    // buffers.
    const size_t capacity = VmRegions::RoundUp(size);
    Buffer b = Acquire(dest, capacity);
    if (!b.fd) return MACH_SEND_NO_BUFFER;
    // A region the caller cannot read is refused, never a fault inside mach_msg.
    if (mach_msg_return_t r = CopyIn(b.fd.get(), b.map.get(), data, size)) return r;
    // Only the mapping is kept here; the descriptor goes to the caller.
    Lend(dest, InodeOf(b.fd.get()), std::move(b.map));
    out = MakeShared(std::move(b.fd));
    return MACH_MSG_SUCCESS;
}

void RegionPool::Unlend(const SharedFd& dest, const SharedFd& fd) {
    if (!fd) return;
    // TakeBack consumes a UniqueFd, so a duplicate is used and the caller's descriptor stays open.
    UniqueFd copy(fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return;
    std::lock_guard lock(mutex_);
    TakeBack(PoolFor(dest), std::move(copy));
}

// Static and lock-free: it runs on the receiver side and touches no pool state. The kernel
// duplicates memfd into the message, so closing it on return does not lose the buffer.
void RegionPool::GiveBack(const SharedFd& origin, UniqueFd memfd) {
    if (!origin || !memfd) return;
    iovec iov{const_cast<char*>(kReturnTag), sizeof(kReturnTag)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = memfd.get();
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    sendmsg(origin->get(), &mh, MSG_DONTWAIT | MSG_NOSIGNAL);  // dropped if it cannot go
}

}  // namespace tovra::mach
