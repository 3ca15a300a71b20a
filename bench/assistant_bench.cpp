// The assistant's cost per frame, measured on a real TovraAssistant process fed by the writer
// build of the segment and read by 1 or 4 clients in this process: the assistant's CPU time per
// frame (pump plus sends, all its threads, from their scheduler statistics) and the delay from
// a picture's publication in the segment to its arrival in a client (p50 / p99). The baseline
// is one memcpy of the picture, measured in the same run.
#include <time.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

double MemcpyNs(size_t size) {
    std::vector<uint8_t> a(size, 1), b(size, 2);
    double best = 1e18;
    for (int i = 0; i < 20; ++i) {
        const uint64_t t0 = Now();
        std::memcpy(b.data(), a.data(), size);
        best = std::min(best, double(Now() - t0));
        a[i] = b[size - 1 - i];
    }
    return best;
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

}  // namespace

int main() {
    struct Size {
        int w, h;
        FrameType type;
    };
    std::printf("%-10s %7s %12s %12s %14s %9s %9s\n", "size", "clients", "memcpy ms",
                "cpu/frame ms", "per client/mc", "p50 ms", "p99 ms");
    for (Size s : {Size{1920, 1080, 5}, Size{3840, 2160, 6}}) {
        for (int clients : {1, 4}) {
            const double copy = MemcpyNs(size_t(s.w) * size_t(s.h) * 2);
            const Result r = Run(s.w, s.h, s.type, clients);
            std::printf("%4dx%-5d %7d %12.3f %12.3f %14.2f %9.3f %9.3f\n", s.w, s.h, clients,
                        copy / 1e6, r.cpuPerFrameNs / 1e6, r.cpuPerFrameNs / clients / copy,
                        r.p50Ms, r.p99Ms);
        }
    }
    return 0;
}
