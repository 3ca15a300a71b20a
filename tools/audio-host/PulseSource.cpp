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
        mFifo = open(mFifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (mFifo < 0) Fail(std::string("cannot open the source's pipe: ") + strerror(errno));
    }
}

PulseSource::~PulseSource() {
    if (mFifo >= 0) close(mFifo);
    if (mContext && mModule != UINT32_MAX) {
        bool done = false;
        if (pa_operation* op = pa_context_unload_module(mContext, mModule, OnDone, &done)) {
            WaitFor(done);
            pa_operation_unref(op);
        }
    }
    if (mContext) {
        pa_context_disconnect(mContext);
        pa_context_unref(mContext);
    }
    if (mLoop) pa_mainloop_free(mLoop);
    if (!mFifoPath.empty()) unlink(mFifoPath.c_str());
    if (!mDir.empty()) rmdir(mDir.c_str());
}

void PulseSource::Fail(const std::string& what) {
    if (mError.empty()) mError = what;
}

// Runs the loop until `done` or the time is up; false when the connection broke or timed out.
bool PulseSource::WaitFor(const bool& done) {
    const auto end = std::chrono::steady_clock::now() + kServerWait;
    while (!done) {
        const pa_context_state_t st = pa_context_get_state(mContext);
        if (!PA_CONTEXT_IS_GOOD(st) || std::chrono::steady_clock::now() > end) return false;
        pa_mainloop_prepare(mLoop, 100 * 1000);
        pa_mainloop_poll(mLoop);
        pa_mainloop_dispatch(mLoop);
    }
    return true;
}

bool PulseSource::Connect() {
    mLoop = pa_mainloop_new();
    mContext = pa_context_new(pa_mainloop_get_api(mLoop), "tovra-audio-host");
    if (!mContext || pa_context_connect(mContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        Fail("no sound server to publish to");
        return false;
    }
    bool ready = false;
    pa_context_set_state_callback(
        mContext,
        [](pa_context* c, void* userdata) {
            if (pa_context_get_state(c) == PA_CONTEXT_READY) *static_cast<bool*>(userdata) = true;
        },
        &ready);
    const bool ok = WaitFor(ready);
    pa_context_set_state_callback(mContext, nullptr, nullptr);
    if (!ok)
        Fail(std::string("cannot reach the sound server: ") +
             pa_strerror(pa_context_errno(mContext)));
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
    mDir = templ;
    mFifoPath = mDir + "/source.fifo";
    return true;
}

bool PulseSource::LoadModule(const std::string& name, const std::string& description) {
    if (!Quotable(mFifoPath) || !Quotable(description)) {
        Fail("the pipe's path or the description holds quotes");
        return false;
    }
    const std::string args = "source_name=" + name + " file=\"" + mFifoPath +
                             "\" format=float32le rate=48000 channels=2 "
                             "source_properties=\"device.description='" +
                             description + "'\"";
    LoadResult result;
    pa_operation* op =
        pa_context_load_module(mContext, "module-pipe-source", args.c_str(), OnLoaded, &result);
    const bool finished = op && WaitFor(result.done);
    if (op) pa_operation_unref(op);
    if (!finished || result.index == PA_INVALID_INDEX) {
        Fail("the sound server refused the source (module-pipe-source): " +
             std::string(pa_strerror(pa_context_errno(mContext))));
        return false;
    }
    mModule = result.index;
    return true;
}

void PulseSource::Write(const float* samples, uint32_t frames) {
    if (mFifo < 0) return;
    // A pipe write of at most PIPE_BUF bytes is all or nothing, so frames are never split.
    constexpr size_t kFrameBytes = 2 * sizeof(float);
    constexpr uint32_t kChunk = PIPE_BUF / kFrameBytes;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(kChunk, frames - done);
        if (write(mFifo, samples + 2 * size_t(done), n * kFrameBytes) < 0) return;  // full
        done += n;
    }
}
