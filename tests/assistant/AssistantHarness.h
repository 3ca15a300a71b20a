// A real TovraAssistant process for tests: private TOVRA_ROOT (with a stand-in application that
// records its arguments), TOVRA_SEGMENT and XDG directories; the test process publishes pictures
// through the writer build of the segment and talks to the assistant as one or more clients
// through the plug-in's client stubs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <mach/mach.h>

#include "protocol/dpa/ClientStubs.h"
#include "protocol/dpa/FrameArrived.h"
#include "protocol/dpa/MessageSet.h"
#include "protocol/dpa/PropertyData.h"
#include "shared/CSharedMem.h"
#include "tests/support/TempDir.h"

namespace assistant_test {

using namespace CMIO::DPA::Sample;

inline constexpr uint64_t kGuid = 5120;
inline constexpr uint64_t kInterval = 33333333;

// One connection to the assistant, as one plug-in instance holds it.
class Client {
public:
    explicit Client(mach_port_t service);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    mach_port_t Port() const { return mPort; }
    bool Connected() const { return MACH_PORT_VALID(mPort); }

    kern_return_t Get(uint32_t selector, uint32_t scope, uint32_t element, VMRegion& out,
                      std::vector<uint8_t> qualifier = {});
    kern_return_t Set(uint32_t selector, uint32_t scope, uint32_t element,
                      std::vector<uint8_t> data, bool notify = false);
    template <typename T>
    T GetValue(uint32_t selector, uint32_t scope = kScopeGlobal, uint32_t element = 0) {
        VMRegion r;
        T v{};
        if (Get(selector, scope, element, r) == KERN_SUCCESS) ReadLeading(r.Bytes(), v);
        return v;
    }

    // Starts the camera stream with a new frame port of this client.
    kern_return_t StartStream();
    kern_return_t StopStream();
    kern_return_t Disconnect();
    // The next frame within `timeoutMs`; false on time-out.
    bool Receive(ArrivedFrame& out, int timeoutMs = 2000);
    // Receives and drops frames until none arrives within `quietMs`.
    void Drain(int quietMs);

private:
    mach_port_t mPort = MACH_PORT_NULL;
    mach_port_t mFramePort = MACH_PORT_NULL;
};

class Harness {
public:
    Harness();
    ~Harness();

    // Attaches the writer first (formats offered, phone connected) when `withWriter`.
    void AttachWriter(const std::vector<std::pair<int, int>>& formats);
    CSharedMem& Writer() { return *mWriter; }
    // Publishes a picture of the current format whose every byte is `value`; false when no slot
    // became free within a second.
    bool Publish(uint8_t value, float timestamp);

    // Starts the assistant and waits for its service; answers the service send right.
    mach_port_t Start();
    pid_t Pid() const { return mPid; }
    // The assistant's exit status, or -1 when it did not exit within `timeoutMs`.
    int WaitExit(int timeoutMs);
    // Another assistant process in this harness's environment, not waited for (-1 on failure);
    // and the exit status of such a process.
    static pid_t Spawn();
    static int WaitExit(pid_t pid, int timeoutMs);
    // Lines the stand-in application recorded (one per start, its arguments).
    std::vector<std::string> Launches() const;

    const std::string& SegmentName() const { return mSegment; }

private:
    tovra::test::TempDir mDir;
    std::string mSegment;
    std::unique_ptr<CSharedMem> mWriter;
    pid_t mPid = -1;
    mach_port_t mService = MACH_PORT_NULL;
};

// Waits up to `timeoutMs` for `condition`, polling every few milliseconds.
bool WaitFor(int timeoutMs, const std::function<bool()>& condition);

// True when every byte of the picture equals its first; the first byte is answered in `value`.
bool Uniform(const VMRegion& picture, uint8_t& value);

}  // namespace assistant_test
