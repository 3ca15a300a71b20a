// The state mutex: re-entrant for its owner, which it knows, so a caller can lock "if not held"
// and release only what it took.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace CMIO {

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // True when this call took the mutex; false when the calling thread already held it.
    bool Lock();
    void Unlock();
    bool IsOwnedByCurrentThread() const { return owner_.load() == std::this_thread::get_id(); }

    // Holds the mutex for a scope, releasing it only if the scope took it.
    class Locker {
    public:
        explicit Locker(Mutex& mutex) : mutex_(mutex), took_(mutex.Lock()) {}
        explicit Locker(Mutex* mutex) : Locker(*mutex) {}
        ~Locker() {
            if (took_) mutex_.Unlock();
        }
        Locker(const Locker&) = delete;
        Locker& operator=(const Locker&) = delete;

    private:
        Mutex& mutex_;
        bool took_;
    };

    // Releases a held mutex for a scope and takes it back afterwards.
    class Unlocker {
    public:
        explicit Unlocker(Mutex& mutex) : mutex_(mutex), released_(mutex.IsOwnedByCurrentThread()) {
            if (released_) mutex_.Unlock();
        }
        ~Unlocker() {
            if (released_) mutex_.Lock();
        }
        Unlocker(const Unlocker&) = delete;
        Unlocker& operator=(const Unlocker&) = delete;

    private:
        Mutex& mutex_;
        bool released_;
    };

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace CMIO
