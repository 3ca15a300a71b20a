// The client's dequeuing thread: takes every sample buffer from the stream's queue, records it
// and writes pictures, until told to stop or enough frames arrived.
#pragma once

#include "FrameStats.h"
#include "Options.h"
#include "PictureOutput.h"
#include "Y4mBackground.h"

#include <CoreMediaIO/CoreMediaIO.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace camclient {

class Consumer {
public:
    Consumer(const Options& options, double fps);
    ~Consumer();
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    // Called by the stream when its queue changes (on the stream's thread).
    static void QueueAltered(CMIOStreamID stream, void* token, void* ref_con);

    void Start(CMSimpleQueueRef queue);
    void Stop();
    bool Done() const { return done_.load(); }
    const FrameStats& Stats() const { return stats_; }
    const YuyvPicture& LastPicture() const { return last_; }
    bool OutputFailed() const { return y4m_ && !y4m_->Ok(); }
    // Pictures left out of the Y4M stream because its reader fell behind.
    uint64_t OutputSkipped() const { return y4m_ ? y4m_->Skipped() : 0; }
    // Writes what the Y4M stream still has queued (the dequeuing thread has stopped).
    void FinishOutput() {
        if (y4m_) y4m_->Finish();
    }

private:
    void Run(CMSimpleQueueRef queue);
    void Take(CMSampleBufferRef buffer);
    void MaybeReportProgress();

    const Options& options_;
    const double fps_;
    FrameStats stats_;
    FrameStats::ProgressMark progress_;
    YuyvPicture last_;
    std::unique_ptr<Y4mBackground> y4m_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool altered_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace camclient
