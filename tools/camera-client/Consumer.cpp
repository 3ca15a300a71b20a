/*
 * Runs the dequeuing thread. QueueAltered, called from the stream, sets a flag under the lock and
 * wakes Run, which drains the queue and feeds each buffer to the frame statistics and, when
 * pictures are wanted, to the picture copy and the Y4M output. Start and Stop bracket one thread
 * per queue, and the destructor stops it. Done becomes true only when the requested frame count is
 * reached.
 */
#include "Consumer.h"

#include <mach/mach_time.h>

#include <chrono>
#include <cstdio>

namespace camclient {

Consumer::Consumer(const Options& options, double fps)
    : options_(options), fps_(fps), stats_(options.stampClock) {
    if (!options_.y4m.empty()) y4m_ = std::make_unique<Y4mBackground>(options_.y4m);
}

Consumer::~Consumer() {
    Stop();
}

// ref_con is the Consumer pointer given when the callback was registered, so the Consumer must
// outlive the stream's callbacks.
void Consumer::QueueAltered(CMIOStreamID, void*, void* ref_con) {
    auto* consumer = static_cast<Consumer*>(ref_con);
    {
        std::lock_guard guard(consumer->lock_);
        consumer->altered_ = true;
    }
    consumer->wake_.notify_one();
}

void Consumer::Start(CMSimpleQueueRef queue) {
    Stop();  // a reopened camera: the previous queue's thread ends first
    stop_.store(false);
    thread_ = std::thread([this, queue] { Run(queue); });
}

void Consumer::Stop() {
    stop_.store(true);
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Consumer::Run(CMSimpleQueueRef queue) {
    using namespace std::chrono_literals;
    // The first progress interval starts when the thread starts.
    progress_.ns = mach_absolute_time();
    while (!stop_.load()) {
        MaybeReportProgress();
        auto buffer =
            static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue)));
        if (buffer == nullptr) {
            std::unique_lock guard(lock_);
            // The wait is bounded: a lost wake-up costs at most one period.
            wake_.wait_for(guard, 20ms, [this] { return altered_ || stop_.load(); });
            // The flag is cleared whether the wait was woken or timed out; the loop tries to
            // dequeue again either way.
            altered_ = false;
            continue;
        }
        Take(buffer);
        CFRelease(buffer);
        if (options_.frames && stats_.Frames() >= *options_.frames) {
            done_.store(true);  // not when merely stopped: a reopened camera goes on counting
            break;
        }
    }
}

void Consumer::MaybeReportProgress() {
    if (!options_.progress) return;
    uint64_t now = mach_absolute_time();
    if (double(now - progress_.ns) < *options_.progress * 1e9) return;
    std::fprintf(stderr, "%s\n", stats_.ProgressJson(progress_, now).c_str());
    std::fflush(stderr);
}

void Consumer::Take(CMSampleBufferRef buffer) {
    stats_.Add(buffer, mach_absolute_time());
    bool want_picture = !options_.png.empty() || y4m_ != nullptr;
    // CopyPicture succeeds only for yuvs buffers; otherwise last_ keeps the previous picture and
    // nothing is offered to the Y4M output.
    if (!want_picture || !CopyPicture(buffer, last_)) return;
    if (y4m_) y4m_->Offer(last_, fps_);
}

}  // namespace camclient
