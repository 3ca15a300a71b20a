/*
 * Moves Y4M writing onto a thread that starts in the constructor. Offer copies pictures into a
 * queue of at most kQueued entries under lock_. Run takes them off and writes them with the lock
 * released, then hands each written buffer back to spare_ for reuse. Finish sets stop_, and Run
 * empties the queue before it returns, so the join waits for every queued picture.
 */
#include "Y4mBackground.h"

namespace camclient {

Y4mBackground::Y4mBackground(const std::string& path)
    : writer_(path), ok_(writer_.Ok()), thread_([this] { Run(); }) {}

Y4mBackground::~Y4mBackground() {
    Finish();
}

void Y4mBackground::Finish() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool Y4mBackground::Ok() const {
    std::lock_guard guard(lock_);
    return ok_;
}

void Y4mBackground::Offer(const YuyvPicture& picture, double fps) {
    std::unique_lock guard(lock_);
    if (stop_ || queue_.size() >= kQueued) {
        ++skipped_;
        return;
    }
    YuyvPicture copy;
    if (!spare_.empty()) {
        copy = std::move(spare_.front());
        spare_.pop_front();
    }
    guard.unlock();  // the copy of a 4K picture takes a while; the writer goes on meanwhile
    copy.width = picture.width;
    copy.height = picture.height;
    copy.bytes.assign(picture.bytes.begin(), picture.bytes.end());
    guard.lock();
    fps_ = fps;
    queue_.push_back(std::move(copy));
    guard.unlock();
    wake_.notify_one();
}

uint64_t Y4mBackground::Skipped() const {
    std::lock_guard guard(lock_);
    return skipped_;
}

void Y4mBackground::Run() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopped, everything written
        YuyvPicture picture = std::move(queue_.front());
        queue_.pop_front();
        const double fps = fps_;
        guard.unlock();
        writer_.Write(picture, fps);
        guard.lock();
        ok_ = ok_ && writer_.Ok();
        // Keeping at most kQueued spares bounds the memory held by recycled pictures.
        if (spare_.size() < kQueued) spare_.push_back(std::move(picture));
    }
}

}  // namespace camclient
