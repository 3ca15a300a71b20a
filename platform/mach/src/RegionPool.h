// Large out-of-line regions (pictures) travel in memfds that go back to their sender once the
// receiver has released them, so each message costs one copy into pages that both sides already
// have mapped, instead of fresh pages and fresh mappings. A pooled memfd has a fixed size (shrink
// and grow sealed) but is not write-sealed; the receiver maps it shared and hands it back on
// vm_deallocate, through the connection the message came by, and the sender writes it again only
// after that. Buffers are kept per destination connection, so a receiver only ever sees buffers
// that carried its own messages.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <mach/message.h>

#include "SharedFd.h"

namespace tovra::mach {

class RegionPool {
public:
    static constexpr uint32_t kMinPooled = kTovraPooledOutOfLine;
    // Markers in an out-of-line descriptor's padding byte. Returnable: a buffer of this
    // receiver's own, hand the memfd back when done. Lent: the sender's own read-only pages,
    // shared by every receiver (virtual copy); map them for reading and hand them back too.
    static constexpr uint8_t kReturnable = 1;
    static constexpr uint8_t kLent = 2;

    static RegionPool& Get();

    // A memfd holding SIZE bytes from DATA for a message to DEST (a send right's socket).
    mach_msg_return_t Fill(const SharedFd& dest, const void* data, uint32_t size, SharedFd& out);

    // The message carrying FD to DEST was not sent: the buffer is free again at once.
    void Unlend(const SharedFd& dest, const SharedFd& fd);

    // Virtual copy: the pages of memfd INO now travel to DEST, which holds them until it hands
    // them back (Unlend when the message did not go).
    void NoteLent(const SharedFd& dest, ino_t ino);
    // How many receivers still hold INO's pages, after taking in every hand-back that arrived.
    size_t Outstanding(ino_t ino);
    // The sender gave INO's pages up: later hand-backs of them count for nothing.
    void Forget(ino_t ino);

    // Receiver side: hands MEMFD back through the connection ORIGIN.
    static void GiveBack(const SharedFd& origin, UniqueFd memfd);

    // Fork handlers (see ForkGuard).
    void LockForFork();
    void UnlockAfterFork();
    void ResetInChild();

private:
    // The sender's own shared mapping of a buffer, kept for the buffer's life.
    class Mapping {
    public:
        Mapping() = default;
        Mapping(void* p, size_t length) : p_(p), length_(length) {}
        Mapping(Mapping&& o) noexcept;
        Mapping& operator=(Mapping&& o) noexcept;
        ~Mapping();
        void* get() const { return p_; }
        size_t length() const { return length_; }

    private:
        void* p_ = nullptr;
        size_t length_ = 0;
    };
    struct Buffer {
        UniqueFd fd;
        Mapping map;
    };
    struct Lent {
        ino_t ino;
        Mapping map;
    };
    struct Pool {
        std::weak_ptr<const UniqueFd> dest;
        std::vector<Buffer> free;
        std::deque<Lent> lent;         // buffers out with the receiver
        std::vector<ino_t> lentPages;  // virtual copies it holds, once per message
    };
    // Enough for a receiver's full queue plus the few buffers it holds, within a memory bound.
    static constexpr size_t kMaxFree = 16;
    static constexpr size_t kMaxFreeBytes = 96u << 20;
    static constexpr size_t kMaxLent = 20;

    RegionPool() = default;
    Pool& PoolFor(const SharedFd& dest);
    void TakeBackReturns(int destFd, Pool& pool);
    Buffer Acquire(const SharedFd& dest, size_t capacity);
    void Lend(const SharedFd& dest, ino_t ino, Mapping map);
    void TakeBack(Pool& pool, UniqueFd fd);

    // Per sender-owned memfd (by inode): messages out with a receiver that has not handed
    // its pages back. A receiver can only hand back what it was sent.
    std::map<ino_t, size_t> outstanding_;

    std::mutex mutex_;
    std::map<const UniqueFd*, Pool> pools_;
};

}  // namespace tovra::mach
