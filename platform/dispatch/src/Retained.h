// A counted reference to a dispatch object, for captures that may outlive their creator.
#pragma once

#include <utility>

namespace tovra::dispatch {

template <class T>
class Retained {
public:
    explicit Retained(T* object) : object_(object) { object_->Retain(); }
    Retained(const Retained& other) : Retained(other.object_) {}
    Retained(Retained&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Retained& operator=(const Retained&) = delete;
    Retained& operator=(Retained&&) = delete;
    ~Retained() {
        if (object_ != nullptr) object_->Release();
    }
    T* operator->() const { return object_; }
    T* get() const { return object_; }

private:
    T* object_;
};

}  // namespace tovra::dispatch
