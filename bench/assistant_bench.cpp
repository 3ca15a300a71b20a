// The assistant's cost per frame, measured on a real TovraAssistant process fed by the writer
// build of the segment and read by 1 or 4 clients in this process: the assistant's CPU time per
// frame (pump plus sends, all its threads, from their scheduler statistics) and the delay from
// a picture's publication in the segment to its arrival in a client (p50 / p99). The baseline
// is one memcpy of the picture, measured in the same run.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/assistant/AssistantHarness.h"

namespace {

using namespace assistant_test;

constexpr int kFrames = 90;

uint64_t Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Nanoseconds all threads of `pid` have run so far (threads that ended are not counted, so it
// is read while every thread of interest lives).
uint64_t ProcessCpuNs(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    uint64_t total = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + e->d_name + "/schedstat");
            uint64_t ns = 0;
            if (in >> ns) total += ns;
        }
        closedir(d);
    }
    return total;
}

struct CopyCost {
    double hotNs = 0;   // best of repeated copies between two buffers (in cache when they fit)
    double coldNs = 0;  // median over buffers that are not in any cache, as pictures are
};

CopyCost MemcpyNs(size_t size) {
    CopyCost cost;
    std::vector<uint8_t> a(size, 1), b(size, 2);
    double best = 1e18;
    for (int i = 0; i < 20; ++i) {
        const uint64_t t0 = Now();
        std::memcpy(b.data(), a.data(), size);
        best = std::min(best, double(Now() - t0));
        a[i] = b[size - 1 - i];
    }
    cost.hotNs = best;
    // Enough distinct buffers (at least 256 MiB) that every copy reads and writes memory.
    const size_t count = std::max<size_t>(8, (size_t(256) << 20) / size);
    std::vector<std::vector<uint8_t>> buffers(count, std::vector<uint8_t>(size, 3));
    std::vector<double> times;
    for (size_t i = 0; i + 1 < count; i += 2) {
        const uint64_t t0 = Now();
        std::memcpy(buffers[i + 1].data(), buffers[i].data(), size);
        times.push_back(double(Now() - t0));
    }
    std::sort(times.begin(), times.end());
    cost.coldNs = times[times.size() / 2];
    return cost;
}

// Publishes numbered pictures every 33 ms; each carries its publication time in its first bytes.
void PublishStamped(Harness& h, uint32_t size, std::atomic<bool>& stop) {
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
        CamSharedMem::Picture* slot = nullptr;
        if (!WaitFor(1000, [&] { return (slot = h.Writer().GetEmptyBuffer()) != nullptr; }))
            continue;
        std::memset(slot->data + 8, 0x80, size - 8);
        slot->size = size;
        const uint64_t t = Now();
        std::memcpy(slot->data, &t, sizeof(t));
        h.Writer().NewPictureEvent(slot, 0);
        next += std::chrono::milliseconds(33);
        std::this_thread::sleep_until(next);
    }
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

struct Result {
    double cpuPerFrameNs = 0;
    double p50Ms = 0, p99Ms = 0;
    int frames = 0;
};

Result Run(int width, int height, FrameType type, int clientCount) {
    Harness h;
    h.AttachWriter({{width, height}});
    const mach_port_t service = h.Start();
    const uint32_t size = uint32_t(width * height * 2);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < clientCount; ++i) {
        clients.push_back(std::make_unique<Client>(service));
        std::vector<uint8_t> t(4);
        std::memcpy(t.data(), &type, 4);
        clients.back()->Set(Selector::kFormatDescription, kScopeInput, 1, t);
        clients.back()->StartStream();
    }
    std::atomic<bool> stop{false};
    std::thread publisher([&] { PublishStamped(h, size, stop); });
    std::vector<std::vector<double>> delays(clientCount);
    std::atomic<int> warm{0};
    std::atomic<uint64_t> cpuStart{0}, cpuEnd{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < clientCount; ++i) {
        readers.emplace_back([&, i] {
            ArrivedFrame f;
            for (int n = 0; n < kFrames + 10 && clients[i]->Receive(f, 3000); ++n) {
                const uint64_t arrived = Now();
                uint64_t published = 0;
                std::memcpy(&published, f.picture.Data(), sizeof(published));
                if (n == 10) ++warm;
                if (n >= 10 && published) delays[i].push_back(double(arrived - published) / 1e6);
                if (i == 0 && n == 10) cpuStart = ProcessCpuNs(h.Pid());
                if (i == 0 && n == kFrames + 9) cpuEnd = ProcessCpuNs(h.Pid());
            }
        });
    }
    for (auto& t : readers)
        t.join();
    stop = true;
    publisher.join();
    Result r;
    std::vector<double> all;
    for (auto& d : delays)
        all.insert(all.end(), d.begin(), d.end());
    r.frames = kFrames - 1;
    r.cpuPerFrameNs = double(cpuEnd - cpuStart) / r.frames;
    r.p50Ms = Percentile(all, 0.5);
    r.p99Ms = Percentile(all, 0.99);
    return r;
}

// Programs that keep every core busy while they live (killed and reaped on destruction).
class Spinners {
public:
    explicit Spinners(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (uint64_t n = 0;; ++n)
                    asm volatile("" : "+r"(n));  // spins; the optimiser keeps the loop
            }
            if (pid > 0) mPids.push_back(pid);
        }
    }
    ~Spinners() {
        for (pid_t pid : mPids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Spinners(const Spinners&) = delete;
    Spinners& operator=(const Spinners&) = delete;

private:
    std::vector<pid_t> mPids;
};

constexpr double kFramePeriodMs = 1000.0 / 30;

struct Size {
    int w, h;
    FrameType type;
};

// One row: CPU per frame over one memcpy against the allowance of 2 plus 0.25 per extra client,
// and the delay against 2 ms plus one copy (p50) and the allowed number of frame periods (p99).
void Row(Size s, int clients, double periodsAllowed) {
    const CopyCost copy = MemcpyNs(size_t(s.w) * size_t(s.h) * 2);
    const Result r = Run(s.w, s.h, s.type, clients);
    const double ratio = r.cpuPerFrameNs / copy.coldNs;
    const double allowed = 2.0 + 0.25 * (clients - 1);
    const double p50Goal = 2.0 + copy.coldNs / 1e6;
    std::printf("%4dx%-5d %7d %8.3f %8.3f %12.3f %7.2f / %-5.2f %8.3f / %-6.3f %8.2f / %.0f\n", s.w,
                s.h, clients, copy.hotNs / 1e6, copy.coldNs / 1e6, r.cpuPerFrameNs / 1e6, ratio,
                allowed, r.p50Ms, p50Goal, r.p99Ms / kFramePeriodMs, periodsAllowed);
}

}  // namespace

int main(int argc, char** argv) {
    // "assistant_bench WIDTH CLIENTS" measures that one row alone (for profiling).
    if (argc == 3) {
        const int width = std::atoi(argv[1]);
        const Size s = width >= 3840 ? Size{3840, 2160, 6} : Size{1920, 1080, 5};
        Row(s, std::atoi(argv[2]), 1);
        return 0;
    }
    std::printf(
        "The assistant's CPU per frame (pump and sends, all threads) over one memcpy of the "
        "picture\nbetween buffers in memory (mc; the copy within the cache, mc hot, for "
        "reference), and the delay\nfrom publication in the segment to a client (p99 in "
        "frame periods), each with its goal.\n");
    std::printf("%-10s %7s %8s %8s %12s %15s %17s %15s\n", "size", "clients", "mc hot", "mc ms",
                "cpu/frame ms", "cpu/mc : goal", "p50 ms : goal", "p99/period:goal");
    for (Size s : {Size{1920, 1080, 5}, Size{3840, 2160, 6}}) {
        for (int clients : {1, 4})
            Row(s, clients, 1);
    }
    std::printf("-- both cores kept busy by two other programs\n");
    {
        Spinners busy(2);
        Row(Size{3840, 2160, 6}, 4, 2);
    }
    // What a user allowed real-time priority (e.g. a member of the audio group) gets: the frame
    // path's threads take it, the busy programs do not.
    const rlimit rt{10, 10};
    if (setrlimit(RLIMIT_RTPRIO, &rt) == 0) {
        std::printf("-- the same, with real-time priority allowed (RLIMIT_RTPRIO 10)\n");
        Spinners busy(2);
        Row(Size{3840, 2160, 6}, 4, 2);
    }
    return 0;
}
