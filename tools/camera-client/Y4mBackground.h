// Writes the Y4M stream on a thread of its own, so that a slow reader of the output (a pipe to a
// busy program) never holds up the dequeuing thread: pictures wait in a short queue, and while
// it is full new ones are left out of the stream and counted.
#pragma once

#include "PictureOutput.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace camclient {

class Y4mBackground {
public:
    static constexpr size_t kQueued = 4;

    // PATH as for Y4mWriter.
    explicit Y4mBackground(const std::string& path);
    ~Y4mBackground();  // Finish()
    Y4mBackground(const Y4mBackground&) = delete;
    Y4mBackground& operator=(const Y4mBackground&) = delete;

    bool Ok() const;
    // Copies PICTURE into the queue, or leaves it out when the queue is full.
    void Offer(const YuyvPicture& picture, double fps);
    uint64_t Skipped() const;
    // Writes what is still queued and ends the thread; later offers are left out.
    void Finish();

private:
    void Run();

    Y4mWriter writer_;  // used by the thread alone
    bool ok_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<YuyvPicture> queue_;
    std::deque<YuyvPicture> spare_;  // written pictures, reused to spare allocations
    double fps_ = 30;
    uint64_t skipped_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace camclient
