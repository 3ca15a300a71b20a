// The process's dispatch machinery: worker pool, event thread, global and main queues. Built on
// first use, stopped (threads joined) when the process ends.
#pragma once

#include "EventThread.h"
#include "Queues.h"
#include "ThreadPool.h"

#include <memory>
#include <mutex>

namespace tovra::dispatch {

class Runtime {
public:
    static Runtime& Get();

    ThreadPool& Pool() { return pool_; }
    EventThread& Events();
    Queue* Global() { return global_; }
    Queue* Main();

private:
    Runtime();

    ThreadPool pool_;
    Queue* global_;
    std::once_flag main_once_;
    Queue* main_ = nullptr;
    std::once_flag events_once_;
    std::unique_ptr<EventThread> events_;
};

}  // namespace tovra::dispatch
