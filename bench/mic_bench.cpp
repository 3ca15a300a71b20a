// The microphone plug-in as the audio server runs it (the staged TovraMic.so, loaded by the
// audio host's code):
// 1. CPU cost of one 512-frame read cycle, without and with latency trimming, against a plain
//    copy of the same 512 samples into a stereo buffer, measured in the same run;
// 2. a live run (MIC_BENCH_SECONDS, default 60) with the staged application and the phone
//    simulator in a private network namespace: the FIFO level before each read (the
//    microphone's delay) as p50 / p99 / max, and the cycles that found the FIFO empty while the
//    phone was connected; half-way the IO thread stalls once for 300 ms (the FIFO fills up) and
//    the run shows how the trimming brings the delay back.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/host/LoadedDriver.h"
#include "platform/audio/host/StorageHost.h"
#include "shared/SegmentLock.h"
#include "shared/SegmentMapping.h"
#include "shared/SegmentName.h"
#include "tests/ui/Child.h"
#include "tests/ui/TestEnv.h"
#include "tools/audio-host/IoRunner.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr UInt32 kFrames = 512;
constexpr int kRounds = 20000;

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void UseStagedTree() {
    setenv("TOVRA_ROOT", TOVRA_BENCH_ROOT, 0);
    setenv("TOVRA_BIN", TOVRA_BENCH_BIN, 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
}

// The plug-in loaded and initialised, input level 1.0.
struct Plugin {
    std::string dir = uitest::MakeTempDir("micbench");
    StorageHost host{dir + "/storage.plist", false};
    LoadedDriver driver;
    bool Load() {
        if (!driver.Load(LoadedDriver::PlugInPath("TovraMic"), host.Ref())) {
            fprintf(stderr, "mic_bench: %s\n", driver.Error().c_str());
            return false;
        }
        const Float32 level = 1.0f;
        return driver.Set(5, kAudioLevelControlPropertyScalarValue, &level, sizeof level) == 0;
    }
};

// Nanoseconds of each of kRounds calls of `op`, after `prepare` (not timed).
template <typename Prepare, typename Op>
std::vector<double> Time(Prepare prepare, Op op) {
    std::vector<double> ns;
    ns.reserve(kRounds);
    for (int i = 0; i < kRounds; ++i) {
        prepare();
        const auto t0 = Clock::now();
        op();
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    return ns;
}

void Report(const char* name, const std::vector<double>& ns, double baseline) {
    const double p50 = Percentile(ns, 0.5);
    printf("  %-28s p50 %7.0f ns  p99 %7.0f ns  ratio to plain copy %.2f\n", name, p50,
           Percentile(ns, 0.99), p50 / baseline);
}

int CycleCost() {
    uitest::PrivateHome();
    uitest::UseFreshSegment("micbench-cost");
    Plugin plugin;
    if (!plugin.Load()) return 1;
    AudioServerPlugInDriverInterface& d = *plugin.driver;
    const AudioServerPlugInDriverRef ref = plugin.driver.Ref();
    if (d.StartIO(ref, 3, 1) != 0) return 1;
    CamSharedMem::SegmentMapping writer;  // the application's side
    if (!writer.Attach(CamSharedMem::SegmentName(), true)) return 1;
    CamSharedMem::Segment& seg = *writer.Get();
    for (uint32_t i = 0; i < CamSharedMem::kAudioMaxBytes / 4; ++i)
        seg.audioSamples[i] = float(i % 100) / 100.0f;
    CamSharedMem::StoreFlag(seg.mobileConnected, true);

    std::vector<float> out(kFrames * 2);
    const auto read = [&] {
        d.DoIOOperation(ref, 3, 4, 1, kAudioServerPlugInIOOperationReadInput, kFrames, nullptr,
                        out.data(), nullptr);
    };
    // The FIFO refilled to a level: the samples stay, only the level is put back.
    const auto fillTo = [&](uint32_t bytes) {
        return [&, bytes] {
            CamSharedMem::SegmentLock lock(writer.Mutex());
            seg.audioBytes = bytes;
        };
    };
    std::vector<float> source(seg.audioSamples, seg.audioSamples + kFrames);
    const std::vector<double> copy = Time([] {},
                                          [&] {
                                              for (UInt32 f = 0; f < kFrames; ++f)
                                                  out[2 * f] = out[2 * f + 1] = source[f];
                                              asm volatile("" : : "r"(out.data()) : "memory");
                                          });
    const std::vector<double> plain = Time(fillTo(4000 * 4), read);
    for (int i = 0; i < 150; ++i) {  // a full FIFO for longer than the history: trimming acts
        fillTo(CamSharedMem::kAudioMaxBytes)();
        read();
    }
    const std::vector<double> trimmed = Time(fillTo(CamSharedMem::kAudioMaxBytes), read);
    d.StopIO(ref, 3, 1);

    const double baseline = Percentile(copy, 0.5);
    printf("one 512-frame read cycle of TovraMic.so (%d rounds each)\n", kRounds);
    Report("plain copy (baseline)", copy, baseline);
    Report("read, no trimming", plain, baseline);
    Report("read, trimming (step 20)", trimmed, baseline);
    return 0;
}

constexpr uint64_t kCyclesPerSecond = 48000 / kFrames;
constexpr auto kStall = 300ms;
constexpr double kGoalMs = 220.0;

struct LiveStats {
    uint64_t stallCycle = 0;      // the IO thread stalls once here
    std::vector<double> levelMs;  // before each read, from the first second to the stall
    double maxSteady = 0;         // from the third second to the stall
    int emptyConnected = 0;       // from the first second to the stall
    std::vector<std::pair<uint64_t, double>> afterStall;
    int cycles = 0;
};

// After the stall: the level it left, how long until the delay stayed within the goal, and the
// levels from then on.
void ReportStall(const LiveStats& s) {
    double peak = 0;
    uint64_t lastAbove = s.stallCycle;
    std::vector<double> settled;
    for (const auto& [cycle, ms] : s.afterStall) {
        peak = std::max(peak, ms);
        if (ms > kGoalMs) lastAbove = cycle;
    }
    for (const auto& [cycle, ms] : s.afterStall)
        if (cycle > lastAbove) settled.push_back(ms);
    printf(
        "  after a %lld ms stall of the IO thread: FIFO up to %.1f ms; within %.0f ms again "
        "%.2f s later (trimming needs 100 cycles above 201 ms first), then p50 %.1f ms, "
        "max %.1f ms\n",
        static_cast<long long>(kStall.count()), peak, kGoalMs,
        double(lastAbove - s.stallCycle) / kCyclesPerSecond, Percentile(settled, 0.5),
        settled.empty() ? 0.0 : *std::max_element(settled.begin(), settled.end()));
}

int LiveRun() {
    UseStagedTree();
    if (!uitest::AddListeningInterface()) {
        fprintf(stderr, "mic_bench: cannot add a network interface for discovery\n");
        return 1;
    }
    uitest::PrivateHome();
    const std::string segment = uitest::UseFreshSegment("micbench-live");
    const char* env = std::getenv("MIC_BENCH_SECONDS");
    const double seconds = env ? std::max(3.0, std::atof(env)) : 60.0;

    uitest::Child app({uitest::StagedApp(), "--tray"});
    uitest::SegmentPeek seg(segment);
    if (!uitest::Eventually([&] { return seg.Open() && seg->appRunning == 1; }, 20s)) {
        fprintf(stderr, "mic_bench: the application did not start\n%s", app.Output().c_str());
        return 1;
    }
    uitest::Child phone({uitest::ToolPath("tovra-phone"), "--announce-to", "127.0.0.1",
                         "--announce-interval", "0.2", "--sizes", "640x480"});
    if (!uitest::Eventually([&] { return seg->mobileConnected == 1; }, 20s)) {
        fprintf(stderr, "mic_bench: the phone did not connect\n%s", app.Output().c_str());
        return 1;
    }
    Plugin plugin;
    if (!plugin.Load()) return 1;
    IoRunner runner(plugin.driver);
    LiveStats stats;
    stats.stallCycle = uint64_t(seconds / 2 * kCyclesPerSecond);
    runner.BeforeRead([&](uint64_t cycle) {
        const uint32_t bytes = __atomic_load_n(&seg->audioBytes, __ATOMIC_RELAXED);
        const bool connected = seg->mobileConnected != 0;
        const double ms = double(bytes) / 4.0 / 48.0;
        ++stats.cycles;
        if (cycle >= stats.stallCycle) {
            if (stats.afterStall.empty()) std::this_thread::sleep_for(kStall);
            stats.afterStall.emplace_back(cycle, ms);
            return;
        }
        if (cycle < kCyclesPerSecond) return;
        stats.levelMs.push_back(ms);
        if (cycle >= 3 * kCyclesPerSecond) stats.maxSteady = std::max(stats.maxSteady, ms);
        if (connected && bytes == 0) ++stats.emptyConnected;
    });
    static volatile sig_atomic_t never = 0;
    runner.Run(uint64_t(seconds * 48000), never, [](const float*, uint32_t) { return true; });

    printf(
        "live run: %.0f s, %d cycles of 512 frames (%llu skipped after the stall), phone "
        "simulator -> TovraWebcam -> TovraMic.so\n",
        seconds, stats.cycles, static_cast<unsigned long long>(runner.Skipped()));
    printf(
        "  first half, delay (FIFO before a read)  p50 %.1f ms  p99 %.1f ms  max from 3 s on "
        "%.1f ms  (goal: never above %.0f ms)\n",
        Percentile(stats.levelMs, 0.5), Percentile(stats.levelMs, 0.99), stats.maxSteady, kGoalMs);
    printf("  first half, empty cycles while connected after the first second: %d  (goal: 0)\n",
           stats.emptyConnected);
    ReportStall(stats);
    phone.Signal(SIGTERM);
    phone.Wait(10s);
    uitest::Child quit({uitest::StagedApp(), "--quit"});
    quit.Wait(10s);
    app.Wait(15s);
    return 0;
}

// The live run binds the phone's ports: in a network namespace of its own (which needs the
// right to make one; without it the run is skipped, said so).
int LiveRunInNamespace(const char* self) {
    uitest::Child probe({"/usr/bin/unshare", "-n", "--", "/bin/true"});
    if (probe.Wait(10s).value_or(-1) != 0) {
        printf("live run skipped: cannot make a network namespace here (needs root)\n");
        return 0;
    }
    uitest::Child child({"/usr/bin/unshare", "-n", "--", "/bin/sh", "-c",
                         "ip link set lo up && exec \"$0\" --live", self});
    const int status = child.Wait(std::chrono::minutes(10)).value_or(-1);
    fputs(child.Output().c_str(), stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    UseStagedTree();
    if (argc > 1 && std::strcmp(argv[1], "--live") == 0) return LiveRun();
    const int cost = CycleCost();
    fflush(stdout);
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const int live = n > 0 ? LiveRunInNamespace(self) : 1;
    return cost == 0 && live == 0 ? 0 : 1;
}
