// The camera as a PipeWire video source ("Tovra Webcam", role Camera): it offers the camera's
// sizes, tells the camera what its consumers negotiated and whether any of them runs, and hands
// each picture on with one copy, from the sample buffer into the PipeWire buffer. It drives its
// own graph: a picture that arrives is what makes the graph run.
#pragma once

#include "CmioCamera.h"
#include "PwSession.h"
#include "SpaParams.h"

#include <cstdio>
#include <functional>
#include <vector>

namespace desktop {

class CameraNode {
public:
    struct Camera {
        std::function<void(bool running, Size size)> wish;
        std::function<SampleRef(uint64_t* arrival_ns)> take_newest;
    };

    // TIMINGS, when open, gets "sequence arrival_ns done_ns" for each picture handed on: when
    // its sample buffer arrived and when its PipeWire buffer was queued (mach_absolute_time).
    CameraNode(PwSession& session, Camera camera, bool verbose, FILE* timings);
    ~CameraNode();
    CameraNode(const CameraNode&) = delete;
    CameraNode& operator=(const CameraNode&) = delete;

    // Any thread. The first list publishes the node; later ones replace its formats.
    void OfferSizes(const std::vector<Size>& sizes);
    // Any thread: a sample buffer waits in the camera's queue.
    void FrameReady();
    bool Published() const { return connected_; }

private:
    static void OnStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                               const char* error);
    static void OnParamChanged(void* data, uint32_t id, const spa_pod* param);
    static void OnFrame(void* data, uint64_t count);
    static void OnAddBuffer(void* data, pw_buffer* buffer);
    static void OnRemoveBuffer(void* data, pw_buffer* buffer);
    void Deliver(const SampleRef& sample, uint64_t arrival_ns);
    pw_buffer* FreeBuffer();

    PwSession& session_;
    Camera camera_;
    const bool verbose_;
    FILE* const timings_;
    SpaParams params_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    spa_source* frame_event_ = nullptr;
    bool connected_ = false;
    // Loop thread only.
    bool streaming_ = false;
    Size size_;
    // Each buffer of the stream and the picture count when it was last handed on.
    struct Handed {
        pw_buffer* buffer;
        uint64_t at;
    };
    std::vector<Handed> buffers_;
    uint64_t pictures_ = 0;
    uint64_t taken_back_ = 0;
};

}  // namespace desktop
