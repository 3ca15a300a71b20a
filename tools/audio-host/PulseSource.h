// The microphone as a capture source of the desktop's sound server (PulseAudio, or PipeWire
// through pipewire-pulse): a pipe source module reads what we write into a private FIFO, so any
// program can record from it. The module is unloaded when this object goes.
#pragma once

#include <cstdint>
#include <string>

struct pa_context;
struct pa_mainloop;

class PulseSource {
public:
    // Connects to the user's server and loads the source `name` shown as `description`.
    PulseSource(const std::string& name, const std::string& description);
    ~PulseSource();
    PulseSource(const PulseSource&) = delete;
    PulseSource& operator=(const PulseSource&) = delete;

    bool Ok() const { return fifo_ >= 0; }
    const std::string& Error() const { return error_; }

    // Interleaved stereo float frames; dropped when the server does not keep up.
    void Write(const float* samples, uint32_t frames);

private:
    bool Connect();
    bool MakeFifo();
    bool LoadModule(const std::string& name, const std::string& description);
    bool WaitFor(const bool& done);
    void Fail(const std::string& what);

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::string dir_;
    std::string fifoPath_;
    int fifo_ = -1;
    uint32_t module_ = UINT32_MAX;
    std::string error_;
};
