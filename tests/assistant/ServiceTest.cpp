// The service: connecting, disconnecting, death by kill -9, unknown devices and the exit of the
// assistant with its last client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mach/mig_errors.h>
#include <servers/bootstrap.h>

#include "AssistantHarness.h"

namespace assistant_test {
namespace {

// Four native-order bytes, the payload for int32 properties such as Device Master.
std::vector<uint8_t> Int32Bytes(int32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// A client in a process of its own: connects, becomes device master when asked, starts the
// stream, reports readiness through a pipe and waits to be killed.
pid_t SpawnClientProcess(bool becomeMaster, int& readyFd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    // In the child, exit codes 3 to 6 name the step that failed: lookup, connect, becoming master
    // and starting the stream.
    if (pid == 0) {
        close(fds[0]);
        mach_port_t service = MACH_PORT_NULL;
        if (bootstrap_look_up(bootstrap_port, "com.tovra.cmio.DPA.camera", &service)) _exit(3);
        Client c(service);
        if (!c.Connected()) _exit(4);
        if (becomeMaster && c.Set(Selector::kDeviceMaster, kScopeGlobal, 0, Int32Bytes(4242)))
            _exit(5);
        if (c.StartStream()) _exit(6);
        (void)!write(fds[1], "r", 1);
        // The client stays alive until SIGKILL, so it ends without ever disconnecting.
        for (;;)
            pause();
    }
    // The parent closes its write end so that a child dying before it writes gives end-of-file,
    // not a read that blocks forever.
    close(fds[1]);
    readyFd = fds[0];
    return pid;
}

// True once the child reported readiness; otherwise its exit status says which step failed.
bool WaitReady(pid_t child, int fd) {
    char c = 0;
    const bool ok = read(fd, &c, 1) == 1 && c == 'r';
    close(fd);
    int status = 0;
    // The child is reaped only on failure, to report which step's exit code ended it.
    if (!ok && waitpid(child, &status, 0) == child)
        ADD_FAILURE() << "client process ended with " << WEXITSTATUS(status);
    return ok;
}

void Kill(pid_t pid) {
    // Reaping right after the kill means the process is gone before the next check.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(AssistantService, ConnectDisconnectAndUnknownDevice) {
    Harness h;
    const mach_port_t service = h.Start();
    ASSERT_TRUE(MACH_PORT_VALID(service));
    Client a(service), b(service);
    ASSERT_TRUE(a.Connected());
    ASSERT_TRUE(b.Connected());

    mach_port_t notify = MACH_PORT_NULL;
    ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &notify), 0);
    VMRegion states;
    uint32_t count = 0;
    // One device is reported, with the sample GUID and its registry path.
    ASSERT_EQ(CMIODPASampleGetDeviceStates(a.Port(), notify, states, count), KERN_SUCCESS);
    ASSERT_EQ(count, 1u);
    DeviceState state;
    std::memcpy(&state, states.Data(), sizeof(state));
    EXPECT_EQ(state.guid, kGuid);
    EXPECT_EQ(RegistryPathOf(state), "IOService:/IOResources/IOVideoSampleDevice");

    VMRegion data;
    // A GUID that matches no device is answered with kNoDevice.
    EXPECT_EQ(CMIODPASampleGetPropertyState(a.Port(), kGuid + 1,
                                            {Selector::kHogMode, kScopeGlobal, 0}, {}, data),
              Status::kNoDevice);
    EXPECT_EQ(b.Disconnect(), KERN_SUCCESS);
    // After b leaves, a is still served.
    EXPECT_EQ(a.GetValue<int32_t>(Selector::kHogMode), -1);
    EXPECT_EQ(a.Disconnect(), KERN_SUCCESS);
    // Once the last client disconnects, the assistant exits with 0 within five seconds.
    EXPECT_EQ(h.WaitExit(5000), 0);
    mach_port_mod_refs(mach_task_self(), notify, MACH_PORT_RIGHT_RECEIVE, -1);
}

TEST(AssistantService, KilledMasterIsCleanedUpAndOthersStream) {
    Harness h;
    h.AttachWriter({{1280, 720}});
    const mach_port_t service = h.Start();
    ASSERT_TRUE(MACH_PORT_VALID(service));
    Client a(service);
    ASSERT_TRUE(a.Connected());
    int ready = -1;
    const pid_t child = SpawnClientProcess(true, ready);
    ASSERT_TRUE(WaitReady(child, ready));

    // The master's rule holds for properties, controls and the deck.
    EXPECT_EQ(a.Set(Selector::kDeviceMaster, kScopeGlobal, 0, Int32Bytes(-1)),
              Status::kPermissions);
    uint32_t newValue = 0;
    EXPECT_EQ(CMIODPASampleSetControl(a.Port(), kGuid, 2, 1, newValue), Status::kPermissions);
    EXPECT_EQ(CMIODPASampleDeckPlay(a.Port(), kGuid, kScopeInput, 0), Status::kPermissions);
    EXPECT_EQ(a.GetValue<int32_t>(Selector::kDeviceMaster), 4242);
    ASSERT_EQ(a.StartStream(), KERN_SUCCESS);

    Kill(child);
    // The dead master's cleanup runs asynchronously, so the test polls until Device Master reads
    // -1.
    EXPECT_TRUE(WaitFor(5000, [&] { return a.GetValue<int32_t>(Selector::kDeviceMaster) == -1; }));
    // With the master gone, a may take the role and play the deck.
    EXPECT_EQ(a.Set(Selector::kDeviceMaster, kScopeGlobal, 0, Int32Bytes(7)), KERN_SUCCESS);
    EXPECT_EQ(CMIODPASampleDeckPlay(a.Port(), kGuid, kScopeInput, 0), KERN_SUCCESS);
    // The survivor keeps its time line.
    ArrivedFrame f1, f2;
    ASSERT_TRUE(a.Receive(f1));
    ASSERT_TRUE(a.Receive(f2));
    // Two frames in a row still lie one frame interval apart.
    EXPECT_EQ(f2.info.hostTime - f1.info.hostTime, kInterval);
    EXPECT_EQ(a.GetValue<uint8_t>(Selector::kDeviceIsRunningSomewhere), 1);
}

TEST(AssistantService, LastClientKilledEndsTheAssistant) {
    Harness h;
    ASSERT_TRUE(MACH_PORT_VALID(h.Start()));
    int ready = -1;
    const pid_t child = SpawnClientProcess(false, ready);
    ASSERT_TRUE(WaitReady(child, ready));
    Kill(child);
    // A killed last client counts as leaving, and the assistant exits with 0.
    EXPECT_EQ(h.WaitExit(5000), 0);
}

TEST(AssistantService, ASecondAssistantCannotCheckIn) {
    Harness h;
    const mach_port_t service = h.Start();
    ASSERT_TRUE(MACH_PORT_VALID(service));
    const pid_t second = Harness::Spawn();
    ASSERT_GT(second, 0);
    // The second assistant exits with status 43 while the first keeps serving new clients.
    EXPECT_EQ(Harness::WaitExit(second, 5000), 43);
    Client a(service);
    EXPECT_TRUE(a.Connected());
}

TEST(AssistantService, DisconnectOfAnUnknownPortChangesNothing) {
    Harness h;
    const mach_port_t service = h.Start();
    Client a(service);
    ASSERT_TRUE(a.Connected());
    // Disconnect sent to the service port itself: answered 0, the service stays.
    EXPECT_EQ(CMIODPASampleDisconnect(service), KERN_SUCCESS);
    Client b(service);
    EXPECT_TRUE(b.Connected());
    EXPECT_EQ(b.GetValue<int32_t>(Selector::kHogMode), -1);
}

}  // namespace
}  // namespace assistant_test
