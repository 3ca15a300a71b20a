// tovra-audio-host: loads TovraMic.so as the audio server would, runs its input in real time and
// writes what it reads as WAV, and/or publishes it as a capture source of the desktop's sound
// server (--pulse). --help lists the options.
#include <csignal>
#include <cstdio>
#include <memory>

#include "IoRunner.h"
#include "Options.h"
#include "PulseSource.h"
#include "WavWriter.h"
#include "platform/audio/host/LoadedDriver.h"
#include "platform/audio/host/StorageHost.h"

namespace {

volatile sig_atomic_t gStop = 0;

void OnSignal(int) {
    gStop = 1;
}

void CatchStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// The device must be there (the box acquired) and take the level the user had.
bool PrepareDevice(const LoadedDriver& driver, float volume) {
    AudioObjectID devices[4] = {};
    UInt32 bytes = 0;
    if (driver.Get(1, kAudioPlugInPropertyDeviceList, devices, sizeof devices, &bytes) != 0 ||
        bytes < sizeof(AudioObjectID) || devices[0] != 3) {
        fprintf(stderr, "tovra-audio-host: the plug-in offers no device (box not acquired?)\n");
        return false;
    }
    const Float32 level = volume;
    return driver.Set(5, kAudioLevelControlPropertyScalarValue, &level, sizeof level) == 0;
}

struct Output {
    FILE* file = nullptr;
    bool owned = false;
    ~Output() {
        if (owned && file) fclose(file);
    }
};

bool OpenOutput(const std::string& path, Output& out) {
    if (path.empty()) return true;
    if (path == "-") {
        out.file = stdout;
        return true;
    }
    out.file = fopen(path.c_str(), "wb");
    out.owned = out.file != nullptr;
    if (!out.file) perror(("tovra-audio-host: " + path).c_str());
    return out.file != nullptr;
}

int Run(const Options& o) {
    // The plug-in may tell its host of changes from its queues at any time, also after input
    // stopped: the host lives as long as the process.
    static StorageHost& host = *new StorageHost(o.storage, o.verbose);
    LoadedDriver driver;
    if (!driver.Load(o.plugin, host.Ref())) {
        fprintf(stderr, "tovra-audio-host: %s\n", driver.Error().c_str());
        return 1;
    }
    if (!PrepareDevice(driver, o.volume)) return 1;
    Output out;
    if (!OpenOutput(o.out, out)) return 1;
    std::unique_ptr<WavWriter> wav;
    if (out.file) wav = std::make_unique<WavWriter>(out.file);
    std::unique_ptr<PulseSource> pulse;
    if (o.pulse) {
        pulse = std::make_unique<PulseSource>(o.sourceName, "Tovra Webcam Audio");
        if (!pulse->Ok()) {
            fprintf(stderr, "tovra-audio-host: %s\n", pulse->Error().c_str());
            return 1;
        }
        fprintf(stderr, "tovra-audio-host: publishing the source %s\n", o.sourceName.c_str());
    }
    const auto frames = uint64_t(o.seconds * WavWriter::kRate + 0.5);
    IoRunner runner(driver);
    const bool ok = runner.Run(frames, gStop, [&](const float* samples, uint32_t n) {
        if (wav && !wav->Write(samples, n)) return false;
        if (pulse) pulse->Write(samples, n);
        return true;
    });
    return ok && (!wav || wav->Ok()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        fprintf(stderr, "tovra-audio-host: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (options.help) {
        PrintUsage();
        return 0;
    }
    CatchStopSignals();
    return Run(options);
}
