#include "PulseSource.h"

#include <fcntl.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr auto kServerWait = std::chrono::seconds(10);

// Text that can stand in quotes in a module argument: the server's parser has no reliable
// escape for quotes, so texts with quotes or backslashes are refused, never passed on.
bool Quotable(const std::string& text) {
    return text.find_first_of("\"'\\") == std::string::npos;
}

struct LoadResult {
    bool done = false;
    uint32_t index = PA_INVALID_INDEX;
};

void OnLoaded(pa_context*, uint32_t index, void* userdata) {
    auto* r = static_cast<LoadResult*>(userdata);
    r->index = index;
    r->done = true;
}

void OnDone(pa_context*, int, void* userdata) {
    *static_cast<bool*>(userdata) = true;
}

}  // namespace

PulseSource::PulseSource(const std::string& name, const std::string& description) {
    if (Connect() && MakeFifo() && LoadModule(name, description)) {
        // The module holds the read end open; ours never blocks.
        fifo_ = open(fifoPath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo_ < 0) Fail(std::string("cannot open the source's pipe: ") + strerror(errno));
    }
}

PulseSource::~PulseSource() {
    if (fifo_ >= 0) close(fifo_);
    if (context_ && module_ != UINT32_MAX) {
        bool done = false;
        if (pa_operation* op = pa_context_unload_module(context_, module_, OnDone, &done)) {
            WaitFor(done);
            pa_operation_unref(op);
        }
    }
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
    if (!fifoPath_.empty()) unlink(fifoPath_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
}

void PulseSource::Fail(const std::string& what) {
    if (error_.empty()) error_ = what;
}

// Runs the loop until `done` or the time is up; false when the connection broke or timed out.
bool PulseSource::WaitFor(const bool& done) {
    const auto end = std::chrono::steady_clock::now() + kServerWait;
    while (!done) {
        const pa_context_state_t st = pa_context_get_state(context_);
        if (!PA_CONTEXT_IS_GOOD(st) || std::chrono::steady_clock::now() > end) return false;
        pa_mainloop_prepare(loop_, 100 * 1000);
        pa_mainloop_poll(loop_);
        pa_mainloop_dispatch(loop_);
    }
    return true;
}

bool PulseSource::Connect() {
    loop_ = pa_mainloop_new();
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "tovra-audio-host");
    if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        Fail("no sound server to publish to");
        return false;
    }
    bool ready = false;
    pa_context_set_state_callback(
        context_,
        [](pa_context* c, void* userdata) {
            if (pa_context_get_state(c) == PA_CONTEXT_READY) *static_cast<bool*>(userdata) = true;
        },
        &ready);
    const bool ok = WaitFor(ready);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    if (!ok)
        Fail(std::string("cannot reach the sound server: ") +
             pa_strerror(pa_context_errno(context_)));
    return ok;
}

// A folder of our own (mode 0700) holds the pipe, so nobody else can open it; the module makes
// the pipe itself.
bool PulseSource::MakeFifo() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string templ = std::string(runtime && *runtime ? runtime : "/tmp") + "/tovra-mic-XXXXXX";
    if (!mkdtemp(templ.data())) {
        Fail(std::string("cannot make a folder for the pipe: ") + strerror(errno));
        return false;
    }
    dir_ = templ;
    fifoPath_ = dir_ + "/source.fifo";
    return true;
}

bool PulseSource::LoadModule(const std::string& name, const std::string& description) {
    if (!Quotable(fifoPath_) || !Quotable(description)) {
        Fail("the pipe's path or the description holds quotes");
        return false;
    }
    const std::string args = "source_name=" + name + " file=\"" + fifoPath_ +
                             "\" format=float32le rate=48000 channels=2 "
                             "source_properties=\"device.description='" +
                             description + "'\"";
    LoadResult result;
    pa_operation* op =
        pa_context_load_module(context_, "module-pipe-source", args.c_str(), OnLoaded, &result);
    const bool finished = op && WaitFor(result.done);
    if (op) pa_operation_unref(op);
    if (!finished || result.index == PA_INVALID_INDEX) {
        Fail("the sound server refused the source (module-pipe-source): " +
             std::string(pa_strerror(pa_context_errno(context_))));
        return false;
    }
    module_ = result.index;
    return true;
}

void PulseSource::Write(const float* samples, uint32_t frames) {
    if (fifo_ < 0) return;
    // A pipe write of at most PIPE_BUF bytes is all or nothing, so frames are never split.
    constexpr size_t kFrameBytes = 2 * sizeof(float);
    constexpr uint32_t kChunk = PIPE_BUF / kFrameBytes;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(kChunk, frames - done);
        if (write(fifo_, samples + 2 * size_t(done), n * kFrameBytes) < 0) return;  // full
        done += n;
    }
}
