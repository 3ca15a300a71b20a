// Frame messages between two processes: a 4,147,200-byte picture (1920 x 1080 YUYV) out of line,
// as the assistant sends them to each plug-in, beside a plain memcpy of the same size.
//   BM_FramePipelined  the sender streams frames; the receiver maps each, reads one byte a page
//                      and releases it (time per message with both processes working)
//   BM_FrameRoundTrip  each frame waits for the receiver's answer (latency of one frame)
//   BM_Memcpy          one copy of the picture, the yardstick ("2 copies" = twice this)
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/mach/TestMessages.h"

using namespace machtest;

namespace {

constexpr uint32_t kFrameBytes = 4147200;
constexpr mach_msg_id_t kFrame = 3, kSync = 4, kQuit = 5;

#pragma pack(push, 4)
struct FrameMsg {  // the frame message's shape: 144 bytes
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_ool_descriptor_t picture;
    uint8_t rest[144 - 44];
};
struct FrameRcv {
    FrameMsg msg;
    mach_msg_trailer_t trailer;
};
#pragma pack(pop)
static_assert(sizeof(FrameMsg) == 144);

// The receiving process: takes frames until told to quit.
[[noreturn]] void Receiver(const std::string& path) {
    mach_port_t service = ConnectTo(path);
    mach_port_t mine = MACH_PORT_NULL;
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &mine);
    SendPort(service, kHello, mine, MACH_MSG_TYPE_MAKE_SEND);
    volatile uint8_t sink = 0;
    for (;;) {
        FrameRcv r{};
        if (mach_msg(&r.msg.header, MACH_RCV_MSG, 0, sizeof(r), mine, 0, 0) != MACH_MSG_SUCCESS)
            _exit(1);
        if (r.msg.header.msgh_id == kQuit) _exit(0);
        if (r.msg.header.msgh_id == kFrame) {
            const auto* p = static_cast<const uint8_t*>(r.msg.picture.address);
            for (uint32_t i = 0; i < r.msg.picture.size; i += 4096)
                sink = sink + p[i];
            vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(p), r.msg.picture.size);
        }
        if (MACH_PORT_VALID(r.msg.header.msgh_remote_port)) {
            mach_msg_header_t ack{MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0u),
                                  sizeof(mach_msg_header_t),
                                  r.msg.header.msgh_remote_port,
                                  0,
                                  0,
                                  r.msg.header.msgh_id + 100};
            mach_msg(&ack, MACH_SEND_MSG, sizeof(ack), 0, 0, 0, 0);
        }
    }
}

// The receiving process and a send right to its port, for the whole run.
class Peer {
public:
    static Peer& Get() {
        static Peer peer;
        return peer;
    }
    mach_port_t port() const { return port_; }
    void* picture() const { return reinterpret_cast<void*>(picture_); }
    ~Peer() {
        Post(kQuit, false);
        waitpid(pid_, nullptr, 0);
    }

    // Sends one message; with AWAIT, waits for the receiver's answer.
    void Post(mach_msg_id_t id, bool await) {
        FrameMsg m{};
        m.header.msgh_bits =
            MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, await ? MACH_MSG_TYPE_MAKE_SEND_ONCE : 0u) |
            MACH_MSGH_BITS_COMPLEX;
        m.header.msgh_size = sizeof(m);
        m.header.msgh_remote_port = port_;
        m.header.msgh_local_port = await ? reply_ : MACH_PORT_NULL;
        m.header.msgh_id = id;
        m.body.msgh_descriptor_count = 1;
        m.picture = {id == kFrame ? picture() : nullptr,
                     0,
                     MACH_MSG_VIRTUAL_COPY,
                     0,
                     MACH_MSG_OOL_DESCRIPTOR,
                     id == kFrame ? kFrameBytes : 0};
        if (mach_msg(&m.header, MACH_SEND_MSG, sizeof(m), 0, 0, 0, 0) != MACH_MSG_SUCCESS)
            std::abort();
        if (!await) return;
        AnyRcv r;
        if (Receive(reply_, r, 10000) != MACH_MSG_SUCCESS) std::abort();
    }

private:
    Peer() {
        char tmpl[] = "/tmp/tovra-bench-XXXXXX";
        dir_ = mkdtemp(tmpl);
        const std::string path = dir_ + "/frames";
        mach_port_t service = ListenAt(path);
        pid_ = fork();
        if (pid_ == 0) Receiver(path);
        AnyRcv r;
        if (Receive(service, r, 10000) != MACH_MSG_SUCCESS) std::abort();
        port_ = r.ports.msg.ports[0].name;
        mach_port_destroy(mach_task_self(), service);
        unlink(path.c_str());
        rmdir(dir_.c_str());
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply_);
        vm_allocate(mach_task_self(), &picture_, kFrameBytes, VM_FLAGS_ANYWHERE);
        std::memset(picture(), 0x80, kFrameBytes);
    }

    std::string dir_;
    pid_t pid_ = -1;
    mach_port_t port_ = MACH_PORT_NULL;
    mach_port_t reply_ = MACH_PORT_NULL;
    vm_address_t picture_ = 0;
};

void Report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFrameBytes));
}

void BM_FramePipelined(benchmark::State& state) {
    Peer& peer = Peer::Get();
    for (auto _ : state)
        peer.Post(kFrame, false);
    peer.Post(kSync, true);  // every frame taken before the clock stops
    Report(state);
}

void BM_FrameRoundTrip(benchmark::State& state) {
    Peer& peer = Peer::Get();
    for (auto _ : state)
        peer.Post(kFrame, true);
    Report(state);
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> from(kFrameBytes, 0x80), to(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kFrameBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    Report(state);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FramePipelined)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FrameRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
