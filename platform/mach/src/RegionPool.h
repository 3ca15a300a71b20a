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
    // Marker in an out-of-line descriptor's padding byte: hand the memfd back when done.
    static constexpr uint8_t kReturnable = 1;

    static RegionPool& Get();

    // A memfd holding SIZE bytes from DATA for a message to DEST (a send right's socket).
    mach_msg_return_t Fill(const SharedFd& dest, const void* data, uint32_t size, SharedFd& out);

    // The message carrying FD to DEST was not sent: the buffer is free again at once.
    void Unlend(const SharedFd& dest, const SharedFd& fd);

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
        std::deque<Lent> lent;  // buffers out with the receiver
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

    std::mutex mutex_;
    std::map<const UniqueFd*, Pool> pools_;
};

}  // namespace tovra::mach
