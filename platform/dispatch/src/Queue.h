// A dispatch queue: something that runs submitted work.
#pragma once

#include "Counted.h"

#include <string>

namespace tovra::dispatch {

class Queue : public Counted<dispatch_queue_s> {
public:
    explicit Queue(std::string label) : label_(std::move(label)) {}
    virtual void Submit(std::function<void()> work) = 0;
    virtual void Suspend() {}
    virtual void Resume() {}
    const char* Label() const { return label_.c_str(); }

private:
    std::string label_;
};

}  // namespace tovra::dispatch
