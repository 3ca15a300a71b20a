// tovra-pipewire: Tovra Webcam's camera and microphone as PipeWire devices, for every program of
// the Linux desktop. It hosts the plug-ins as any camera- or sound-using program does. The main
// thread runs the plug-ins' run loop and drives the camera; PipeWire runs on its own thread.
#include "CameraNode.h"
#include "CmioCamera.h"
#include "MicNode.h"
#include "Options.h"
#include "PwSession.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMediaIO/TovraHost.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace desktop {
namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) {
    g_stop = 1;
}

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// Installed under a prefix, the plug-in tree lies beside bin/: that prefix is the root unless
// TOVRA_ROOT names one. Programs the plug-ins start inherit it.
void DefaultRootBesideProgram() {
    const char* root = std::getenv("TOVRA_ROOT");
    if (root != nullptr && *root != '\0') return;
    std::error_code error;
    auto prefix =
        std::filesystem::read_symlink("/proc/self/exe", error).parent_path().parent_path();
    if (!error && std::filesystem::is_directory(prefix / "Library/CoreMediaIO/Plug-Ins/DAL", error))
        setenv("TOVRA_ROOT", prefix.c_str(), 1);
}

// The camera side and its node, torn down in the order that keeps each one's callers alive.
class Camera {
public:
    Camera(PwSession& session, bool verbose, FILE* timings) {
        node_ = std::make_unique<CameraNode>(
            session,
            CameraNode::Camera{[this](bool running, Size size) { cmio_->Wish(running, size); },
                               [this](uint64_t* arrival) { return cmio_->TakeNewest(arrival); }},
            verbose, timings);
        cmio_ = std::make_unique<CmioCamera>(
            CmioCamera::Events{[this](const std::vector<Size>& sizes) { node_->OfferSizes(sizes); },
                               [this] { node_->FrameReady(); }},
            verbose);
    }
    ~Camera() {
        cmio_->Detach();
        node_.reset();
    }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
    void Poll() { cmio_->Poll(); }

private:
    std::unique_ptr<CmioCamera> cmio_;
    std::unique_ptr<CameraNode> node_;
};

int Run(const Options& options) {
    DefaultRootBesideProgram();
    PwSession session;
    std::string why;
    if (!session.Connect(why)) {
        std::fprintf(stderr, "tovra-pipewire: %s\n", why.c_str());
        return 1;
    }
    std::unique_ptr<MicNode> mic;
    if (options.microphone) {
        mic = std::make_unique<MicNode>(session, options.verbose);
        if (!mic->Start(options.storage, why)) {
            std::fprintf(stderr, "tovra-pipewire: no microphone: %s\n", why.c_str());
            mic.reset();
            if (!options.camera) return 1;
        }
    }
    std::unique_ptr<FILE, int (*)(FILE*)> timings(nullptr, std::fclose);
    if (!options.timings.empty()) {
        timings.reset(std::fopen(options.timings.c_str(), "w"));
        if (timings) setvbuf(timings.get(), nullptr, _IOLBF, 0);  // read while we run
    }
    std::unique_ptr<Camera> camera;
    if (options.camera) {
        tovra::cmio::LoadPlugIns();
        camera = std::make_unique<Camera>(session, options.verbose, timings.get());
    }
    std::fprintf(stderr, "tovra-pipewire: publishing%s%s\n", camera ? " the camera" : "",
                 mic ? " the microphone" : "");
    while (!g_stop && !session.Lost()) {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, true);
        if (camera) camera->Poll();
    }
    camera.reset();
    mic.reset();
    if (options.camera) tovra::cmio::TeardownPlugIns();
    if (session.Lost()) {
        std::fprintf(stderr, "tovra-pipewire: the PipeWire daemon went away\n");
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace desktop

int main(int argc, char** argv) {
    int exit_code = 0;
    auto options = desktop::ParseOptions(argc, argv, &exit_code);
    if (!options) return exit_code;
    desktop::CatchStopSignals();
    return desktop::Run(*options);
}
