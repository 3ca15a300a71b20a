/*
 * Get returns one function-local Runtime; the event thread and main queue are built on first
 * request under call_once, so concurrent first callers share one.
 */
#include "Runtime.h"

namespace tovra::dispatch {

Runtime::Runtime() : global_(new GlobalQueue("com.apple.root.default-qos", pool_)) {}

Runtime& Runtime::Get() {
    static Runtime runtime;
    return runtime;
}

EventThread& Runtime::Events() {
    std::call_once(events_once_, [this] { events_ = std::make_unique<EventThread>(); });
    return *events_;
}

Queue* Runtime::Main() {
    std::call_once(main_once_, [this] { main_ = new MainQueue; });
    return main_;
}

}  // namespace tovra::dispatch
