/*
 * Runs one TovraAssistant process per Harness in a private temporary directory and environment,
 * with a CSharedMem writer in the test process publishing pictures into the segment the assistant
 * reads. Client wraps one connection made through the client stubs: Get and Set address properties
 * by selector, scope and element under kGuid, and StartStream gives the assistant a receive port
 * that Receive and Drain read frames from. A Harness is built first so that the environment is set
 * before Start or Spawn launches an assistant, which inherits it.
 */
#include "AssistantHarness.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <servers/bootstrap.h>

// Passed to posix_spawn so the child gets the variables the Harness constructor set.
extern char** environ;

namespace assistant_test {

namespace {

constexpr const char* kServiceName = "com.tovra.cmio.DPA.camera";

// The stand-in application: records its arguments, one line per start.
constexpr const char* kStandIn =
    "#!/bin/sh\n"
    "echo \"$@\" >> \"$(dirname \"$0\")/launches\"\n";

constexpr const char* kAppFolder = "root/Applications/TovraWebcam.app/Contents/MacOS";

}  // namespace

// The condition is checked before the deadline, so one already true succeeds even with a zero
// timeout.
bool WaitFor(int timeoutMs, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool Uniform(const VMRegion& picture, uint8_t& value) {
    const auto bytes = picture.Bytes();
    // An empty region has no first byte to answer; a single byte compares zero bytes and is
    // uniform.
    if (bytes.empty()) return false;
    value = bytes[0];
    // Compares the buffer with itself shifted by one byte: equal only when all bytes are.
    return std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
}

// ---- Client ------------------------------------------------------------------------------

Client::Client(mach_port_t service) {
    // A failed connect leaves a null port, so Connected() is false and the destructor skips it.
    if (CMIODPASampleConnect(service, getpid(), mPort) != KERN_SUCCESS) mPort = MACH_PORT_NULL;
}

Client::~Client() {
    if (MACH_PORT_VALID(mFramePort))
        mach_port_mod_refs(mach_task_self(), mFramePort, MACH_PORT_RIGHT_RECEIVE, -1);
    if (MACH_PORT_VALID(mPort)) mach_port_deallocate(mach_task_self(), mPort);
}

kern_return_t Client::Get(uint32_t selector, uint32_t scope, uint32_t element, VMRegion& out,
                          std::vector<uint8_t> qualifier) {
    return CMIODPASampleGetPropertyState(mPort, kGuid, {selector, scope, element}, qualifier, out);
}

kern_return_t Client::Set(uint32_t selector, uint32_t scope, uint32_t element,
                          std::vector<uint8_t> data, bool notify) {
    return CMIODPASampleSetPropertyState(mPort, kGuid, notify ? 1 : 0, {selector, scope, element},
                                         {}, data);
}

kern_return_t Client::StartStream() {
    // The receive right is allocated on the first start only; later starts hand the same port
    // again.
    if (!MACH_PORT_VALID(mFramePort) &&
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &mFramePort) != KERN_SUCCESS)
        return KERN_FAILURE;
    return CMIODPASampleStartStream(mPort, kGuid, mFramePort, kScopeInput, 0);
}

kern_return_t Client::StopStream() {
    return CMIODPASampleStopStream(mPort, kGuid, kScopeInput, 0);
}

kern_return_t Client::Disconnect() {
    kern_return_t kr = CMIODPASampleDisconnect(mPort);
    // The send right is released whatever the assistant answered, so the connection counts as gone
    // either way.
    mach_port_deallocate(mach_task_self(), mPort);
    mPort = MACH_PORT_NULL;
    return kr;
}

bool Client::Receive(ArrivedFrame& out, int timeoutMs) {
    // Room for one frame message plus 64 bytes for the received trailer.
    alignas(8) uint8_t buffer[sizeof(Messages::FrameArrivedMessage) + 64];
    auto* m = reinterpret_cast<mach_msg_header_t*>(buffer);
    for (;;) {
        const mach_msg_return_t r =
            mach_msg(m, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof(buffer), mFramePort,
                     mach_msg_timeout_t(timeoutMs), MACH_PORT_NULL);
        if (r != MACH_MSG_SUCCESS) return false;
        // Messages that are not frame notices are skipped, each new wait taking the full timeout
        // again.
        if (TakeFrameArrived(m, m->msgh_size, out)) return true;
    }
}

void Client::Drain(int quietMs) {
    ArrivedFrame f;
    // At most 1000 frames, so a stream that keeps sending cannot hold the test here forever.
    for (int i = 0; i < 1000 && Receive(f, quietMs); ++i) {
    }
}

// ---- Harness -----------------------------------------------------------------------------

Harness::Harness() : mDir("assistant") {
    static int serial = 0;
    // The pid separates concurrent test processes and the serial separates harnesses within one,
    // for example "/tovra-asst-4242-2".
    mSegment = "/tovra-asst-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    setenv("TOVRA_SEGMENT", mSegment.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (mDir / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (mDir / "run").c_str(), 1);
    setenv("TOVRA_ROOT", (mDir / "root").c_str(), 1);
    for (const char* dir : {"config", "run", kAppFolder})
        std::filesystem::create_directories(mDir / dir);
    mDir.Write(std::string(kAppFolder) + "/TovraWebcam", kStandIn, true);
}

Harness::~Harness() {
    if (mPid > 0) {
        // The assistant is killed and reaped before the writer goes and the segment name is
        // removed.
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    if (MACH_PORT_VALID(mService)) mach_port_deallocate(mach_task_self(), mService);
    mWriter.reset();
    shm_unlink(mSegment.c_str());
}

void Harness::AttachWriter(const std::vector<std::pair<int, int>>& formats) {
    mWriter = std::make_unique<CSharedMem>(0);
    mWriter->Initialize();
    std::vector<CamSharedMem::VideoFormat> table;
    for (auto [w, h] : formats)
        table.push_back({w, h, 30.0f, CamSharedMem::kPixelYUYV});
    mWriter->SetVideoFormats(table);
    // The first offered format becomes the current one.
    if (!table.empty()) mWriter->SetCurrentVideoFormat(unsigned(table[0].width), table[0].height);
    mWriter->SetMobileConnected(true);
}

bool Harness::Publish(uint8_t value, float timestamp) {
    CamSharedMem::Picture* slot = nullptr;
    if (!WaitFor(1000, [&] { return (slot = mWriter->GetEmptyBuffer()) != nullptr; })) return false;
    const CamSharedMem::VideoFormat f = mWriter->GetCurrentVideoFormat();
    // Two bytes per pixel for YUYV; 1280x720 gives 1843200 bytes.
    const uint32_t size = uint32_t(f.width) * uint32_t(f.height) * 2;
    std::memset(slot->data, value, size);
    slot->size = size;
    mWriter->NewPictureEvent(slot, timestamp);
    return true;
}

pid_t Harness::Spawn() {
    char* argv[] = {const_cast<char*>(TOVRA_ASSISTANT), nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, TOVRA_ASSISTANT, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

mach_port_t Harness::Start() {
    mPid = Spawn();
    if (mPid <= 0) return MACH_PORT_NULL;
    // The wait's result is not checked; the caller tests the port it is answered.
    WaitFor(5000, [&] {
        return bootstrap_look_up(bootstrap_port, kServiceName, &mService) == BOOTSTRAP_SUCCESS;
    });
    return mService;
}

int Harness::WaitExit(pid_t pid, int timeoutMs) {
    int status = 0;
    const bool exited = WaitFor(timeoutMs, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    // A signal is reported as 128 plus its number, as a shell does; SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Harness::WaitExit(int timeoutMs) {
    const int status = WaitExit(mPid, timeoutMs);
    // Cleared so the destructor does not kill or wait for a process already reaped.
    mPid = -1;
    return status;
}

std::vector<std::string> Harness::Launches() const {
    std::vector<std::string> lines;
    std::stringstream text(mDir.Read(std::string(kAppFolder) + "/launches"));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace assistant_test
