// tovra-camera-client: a program that uses a camera through CoreMediaIO, as a user would run one.
#include "Camera.h"
#include "Consumer.h"
#include "Json.h"
#include "Options.h"

#include <CoreMediaIO/TovraHost.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

namespace camclient {
namespace {

std::string FormatJson(const Format& format) {
    std::vector<std::string> rates;
    for (double rate : format.rates)
        rates.push_back(JsonObject().Number("r", rate).Str().substr(6));
    for (auto& rate : rates)
        rate.pop_back();
    return JsonObject()
        .Text("codec", FourCCText(format.codec))
        .Integer("width", format.width)
        .Integer("height", format.height)
        .Raw("frame_rates", JsonArray(rates))
        .Str();
}

std::string StreamJson(CMIOStreamID stream) {
    Formats formats(stream);
    std::vector<std::string> list;
    for (auto& format : formats.List())
        list.push_back(FormatJson(format));
    return JsonObject()
        .Integer("id", stream)
        .Text("name", StringProperty(stream, kCMIOObjectPropertyName))
        .Raw("formats", JsonArray(list))
        .Str();
}

// Prints every camera as one JSON line on standard output, each with its input streams and their
// formats, and returns 0 even when there is no camera.
int List() {
    std::vector<std::string> devices;
    for (CMIOObjectID device : Devices()) {
        std::vector<std::string> streams;
        for (CMIOStreamID stream : InputStreams(device))
            streams.push_back(StreamJson(stream));
        devices.push_back(
            JsonObject()
                .Integer("id", device)
                .Text("name", StringProperty(device, kCMIOObjectPropertyName))
                .Text("manufacturer", StringProperty(device, kCMIOObjectPropertyManufacturer))
                .Text("uid", StringProperty(device, kCMIODevicePropertyDeviceUID))
                .Text("model", StringProperty(device, kCMIODevicePropertyModelUID))
                .Raw("streams", JsonArray(streams))
                .Str());
    }
    std::printf("%s\n", JsonObject().Raw("devices", JsonArray(devices)).Str().c_str());
    return 0;
}

// Errors are reported as JSON on standard output, like the listing, with exit status 1.
int Fail(const std::string& why) {
    std::printf("%s\n", JsonObject().Text("error", why).Str().c_str());
    return 1;
}

// Runs the main run loop (the plug-ins' device events) until DONE or the deadline.
template <class F>
void RunMainLoopUntil(std::chrono::steady_clock::time_point deadline, F&& done) {
    // CFRunLoopRunInMode returns after one handled source or after 0.05 seconds, so DONE and the
    // deadline are checked about twenty times a second or more often.
    while (!done() && std::chrono::steady_clock::now() < deadline)
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
}

bool Present(CMIODeviceID device) {
    auto devices = Devices();
    return std::find(devices.begin(), devices.end(), device) != devices.end();
}

// One stream of one camera, started on construction and stopped on destruction.
class Session {
public:
    // Each step goes on only when the one before it worked. On the first failure why_ is set and
    // started_ stays false, so the destructor stops nothing that never started.
    Session(const Options& options, Consumer& consumer) : consumer_(consumer) {
        auto devices = Devices();
        if (options.device < 0 || options.device >= static_cast<int>(devices.size())) {
            why_ = "no camera at index " + std::to_string(options.device);
            return;
        }
        device_ = devices[options.device];
        auto streams = InputStreams(device_);
        if (streams.empty()) {
            why_ = "the camera has no input stream";
            return;
        }
        stream_ = streams[0];
        // Requires options.height to be set whenever options.width is set.
        if (options.width && !ChooseSize(stream_, *options.width, *options.height, why_)) return;
        // The consumer is passed to Consumer::QueueAltered as the queue's refcon, so it must
        // outlive the session.
        if (CMIOStreamCopyBufferQueue(stream_, Consumer::QueueAltered, &consumer, &queue_) !=
                noErr ||
            queue_ == nullptr) {
            why_ = "the stream gave no buffer queue";
            return;
        }
        OSStatus status = CMIODeviceStartStream(device_, stream_);
        if (status != noErr) {
            why_ = "starting the stream failed with status " + std::to_string(status);
            return;
        }
        started_ = true;
        // With --stall the stream runs but nothing dequeues its buffers.
        if (!options.stall) consumer.Start(queue_);
    }
    ~Session() {
        // The consumer stops before the stream stops and before the queue is released, since it
        // reads from queue_.
        consumer_.Stop();
        if (started_) CMIODeviceStopStream(device_, stream_);
        if (queue_) CFRelease(queue_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool Started() const { return started_; }
    const std::string& Why() const { return why_; }
    CMIODeviceID Device() const { return device_; }

private:
    Consumer& consumer_;
    CMIODeviceID device_ = 0;
    CMIOStreamID stream_ = 0;
    CMSimpleQueueRef queue_ = nullptr;
    bool started_ = false;
    std::string why_;
};

int Stream(const Options& options) {
    auto devices = Devices();
    if (options.device < 0 || options.device >= static_cast<int>(devices.size()))
        return Fail("no camera at index " + std::to_string(options.device));
    auto streams = InputStreams(devices[options.device]);
    // The frame rate is read before any session starts. With no input stream, 30 is used, and the
    // session below then fails.
    Consumer consumer(options, streams.empty() ? 30.0 : CurrentFrameRate(streams[0]));
    auto start = std::chrono::steady_clock::now();
    // One deadline covers every session, reopened ones included: --seconds 10 ends streaming 10 s
    // after start, however often the camera comes back.
    double limit = options.seconds ? *options.seconds : options.timeout;
    auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(limit));
    for (int sessions = 0;; ++sessions) {
        auto session = std::make_unique<Session>(options, consumer);
        if (!session->Started()) {
            // A failure on the first session is an error. A later failure only ends streaming, and
            // the summary is still printed.
            if (sessions == 0) return Fail(session->Why());
            break;
        }
        // With --reopen a camera that goes away (its assistant died) ends only this session.
        RunMainLoopUntil(deadline, [&] {
            return consumer.Done() || (options.reopen && !Present(session->Device()));
        });
        // The session is destroyed before waiting for the camera, so the old stream is stopped and
        // its queue released first.
        session.reset();
        if (!options.reopen || consumer.Done() || std::chrono::steady_clock::now() >= deadline)
            break;
        // Each new session picks the camera again by options.device in the fresh device list.
        RunMainLoopUntil(deadline, [&] { return !Devices().empty(); });
        if (Devices().empty()) break;
        std::fprintf(stderr, "tovra-camera-client: the camera came back; streaming again\n");
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string why;
    // The consumer is stopped and its output finished before Stats and LastPicture are read.
    consumer.Stop();
    consumer.FinishOutput();
    std::string summary = consumer.Stats().Json(elapsed);
    JsonObject extra;
    if (!options.png.empty()) {
        bool saved =
            consumer.LastPicture().width > 0 && SavePng(consumer.LastPicture(), options.png, why);
        extra.Bool("png_saved", saved);
    }
    if (consumer.OutputFailed()) extra.Bool("y4m_failed", true);
    if (consumer.OutputSkipped()) extra.Integer("y4m_skipped", consumer.OutputSkipped());
    auto extra_text = extra.Str();
    // Joins the two objects by cutting the summary's last character and extra's first:
    // {"frames":3} and {"png_saved":true} become {"frames":3, "png_saved":true}.
    if (extra_text != "{}")
        summary = summary.substr(0, summary.size() - 1) + ", " + extra_text.substr(1);
    // When the Y4M stream goes to standard output, the summary goes to standard error so that it
    // does not mix into the pictures.
    std::fprintf(options.y4m == "-" ? stderr : stdout, "%s\n", summary.c_str());
    // --stall always counts as success. Otherwise at least --frames pictures are needed, or at
    // least one picture when --frames is absent.
    bool enough = options.stall || (options.frames ? consumer.Stats().Frames() >= *options.frames
                                                   : consumer.Stats().Frames() > 0);
    return enough ? 0 : 1;
}

}  // namespace
}  // namespace camclient

int main(int argc, char** argv) {
    int exit_code = 0;
    auto options = camclient::ParseOptions(argc, argv, &exit_code);
    if (!options) return exit_code;
    int result = options->list ? camclient::List() : camclient::Stream(*options);
    // Runs after both the listing path and the streaming path, once their objects are gone.
    tovra::cmio::TeardownPlugIns();
    return result;
}
