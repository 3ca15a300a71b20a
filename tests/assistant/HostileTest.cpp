// A hostile neighbour of the service: forged notices, requests whose answers cannot be given,
// reply and notification rights kept full, registrations and connections without end, and a
// client that never reads its frames. The assistant keeps serving everyone else and holds on to
// nothing it was handed.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <mach/mig_errors.h>
#include <mach/notify.h>

#include "AssistantHarness.h"
#include "tests/mach/TestMessages.h"

namespace assistant_test {
namespace {

using machtest::SendPacket;

constexpr uint32_t kCarried = 1;  // a right's name on the wire: it travels as a descriptor

int CountFdsOf(pid_t pid) {
    int n = 0;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        n += !e.path().empty();
    return n;
}

int CountRegionsOf(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        n += line.find("tovra-ool") != std::string::npos;
    return n;
}

// Two ends of a connection the test makes itself: `sent` goes to the assistant as a right, and
// the test keeps it too (to fill it) along with `kept` (to read what arrives).
struct SocketPair {
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
            sent = fds[0];
            kept = fds[1];
        }
    }
    ~SocketPair() {
        for (int fd : {sent, kept})
            if (fd >= 0) close(fd);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int sent = -1, kept = -1;
};

void Fill(int sock) {
    char bytes[512] = {};
    for (int i = 0; i < 10000 && send(sock, bytes, sizeof(bytes), MSG_DONTWAIT) > 0; ++i) {
    }
}

void Drain(int sock) {
    char bytes[1024];
    for (int i = 0; i < 10000 && recv(sock, bytes, sizeof(bytes), MSG_DONTWAIT) > 0; ++i) {
    }
}

// One packet from `sock` within `ms`; its descriptors are answered (the caller closes them).
bool ReceivePacket(int sock, std::vector<int>& fds, int ms) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char bytes[512];
    iovec iov{bytes, sizeof(bytes)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    if (recvmsg(sock, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            fds.push_back(fd);
        }
    }
    return true;
}

// A raw connection to the service, as a program that writes the wire format itself makes it.
int ConnectToService() {
    const std::string path =
        std::string(std::getenv("XDG_RUNTIME_DIR")) + "/tovra/com.tovra.cmio.DPA.camera.sock";
    return machtest::ConnectRaw(path);
}

mach_msg_header_t RawHeader(mach_msg_id_t id, size_t size, bool complex) {
    mach_msg_header_t h{};
    h.msgh_bits =
        MACH_MSGH_BITS(0u, MACH_MSG_TYPE_PORT_SEND_ONCE) | (complex ? MACH_MSGH_BITS_COMPLEX : 0u);
    h.msgh_size = mach_msg_size_t(size);
    h.msgh_local_port = kCarried;
    h.msgh_id = id;
    return h;
}

// Connect through the wire format; answers a descriptor of the new client port's send right.
int RawConnect(int service) {
    SocketPair reply;
    Messages::ConnectRequest m{};
    m.head = RawHeader(kConnect, sizeof(m), false);
    m.ndr = NDR_record;
    m.pid = getpid();
    std::vector<int> fds;
    if (!SendPacket(service, &m, sizeof(m), {reply.sent}) || !ReceivePacket(reply.kept, fds, 3000))
        return -1;
    for (size_t i = 1; i < fds.size(); ++i)
        close(fds[i]);
    return fds.empty() ? -1 : fds[0];
}

// GetProperties through the wire format with `notify` as its notification port; true once
// answered.
bool RawGetProperties(int client, int notify) {
    SocketPair reply;
    Messages::GetPropertiesRequest m{};
    m.head = RawHeader(kGetProperties, sizeof(m), true);
    m.body.msgh_descriptor_count = 1;
    m.notificationPort.name = kCarried;
    m.notificationPort.disposition = MACH_MSG_TYPE_PORT_SEND_ONCE;
    m.notificationPort.type = MACH_MSG_PORT_DESCRIPTOR;
    m.ndr = NDR_record;
    m.guid = kGuid;
    m.address = {kWildcardSelector, kWildcardScope, kWildcardElement};
    std::vector<int> fds;
    const bool answered = SendPacket(client, &m, sizeof(m), {reply.sent, notify}) &&
                          ReceivePacket(reply.kept, fds, 3000);
    for (int fd : fds)
        close(fd);
    return answered;
}

// Runs `call` on a thread of its own; true when it returned within `ms`. Otherwise `unblock`
// (which must let the call return) runs before the thread is joined.
bool ReturnsWithin(int ms, const std::function<void()>& call,
                   const std::function<void()>& unblock) {
    std::packaged_task<void()> task(call);
    std::future<void> done = task.get_future();
    std::thread t(std::move(task));
    const bool inTime = done.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    if (!inTime) unblock();
    t.join();
    return inTime;
}

mach_port_t NewPort() {
    mach_port_t p = MACH_PORT_NULL;
    EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &p), KERN_SUCCESS);
    return p;
}

// A notification port kept full by its holder: the notification it is due is dropped and the
// service goes on, for the requester and for everyone else.
TEST(AssistantHostile, AFullNotificationPortDoesNotHoldUpTheService) {
    Harness h;
    h.AttachWriter({{1280, 720}});
    const mach_port_t service = h.Start();
    ASSERT_TRUE(MACH_PORT_VALID(service));
    const int raw = ConnectToService();
    ASSERT_GE(raw, 0);
    const int client = RawConnect(raw);
    ASSERT_GE(client, 0);
    SocketPair notify;
    ASSERT_TRUE(RawGetProperties(client, notify.sent));
    Fill(notify.sent);

    Client b(service);
    ASSERT_TRUE(b.Connected());
    kern_return_t started = KERN_FAILURE;
    // Starting the stream notifies every registered property listener.
    EXPECT_TRUE(ReturnsWithin(
        5000, [&] { started = b.StartStream(); }, [&] { Drain(notify.kept); }));
    EXPECT_EQ(started, KERN_SUCCESS);
    ArrivedFrame f;
    EXPECT_TRUE(b.Receive(f));
    Client c(service);
    EXPECT_TRUE(c.Connected());
    close(client);
    close(raw);
}

// A reply right that is full before the request is sent is not a send-once right at all: the
// request is dropped and the service goes on.
TEST(AssistantHostile, AFullReplyRightIsRefused) {
    Harness h;
    const mach_port_t service = h.Start();
    ASSERT_TRUE(MACH_PORT_VALID(service));
    const int raw = ConnectToService();
    ASSERT_GE(raw, 0);
    SocketPair reply;
    Fill(reply.sent);
    Messages::ConnectRequest m{};
    m.head = RawHeader(kConnect, sizeof(m), false);
    m.ndr = NDR_record;
    m.pid = getpid();
    ASSERT_TRUE(SendPacket(raw, &m, sizeof(m), {reply.sent}));
    std::unique_ptr<Client> b;
    EXPECT_TRUE(ReturnsWithin(
        5000, [&] { b = std::make_unique<Client>(service); }, [&] { Drain(reply.kept); }));
    ASSERT_TRUE(b && b->Connected());
    EXPECT_EQ(b->GetValue<int32_t>(Selector::kHogMode), -1);
    close(raw);
}

// Message id 70 from a peer, carrying a region and a right, on the service port and on the
// sender's own client port: not taken for a no-senders notice, and destroyed with all it holds.
TEST(AssistantHostile, ForgedNoSendersNoticesAreDestroyed) {
    Harness h;
    const mach_port_t service = h.Start();
    ASSERT_TRUE(MACH_PORT_VALID(service));
    Client a(service);
    ASSERT_TRUE(a.Connected());
    const int fdsBefore = CountFdsOf(h.Pid());
    const int regionsBefore = CountRegionsOf(h.Pid());

    std::vector<uint8_t> region(512 * 1024, 0x5A);
    const mach_port_t mine = NewPort();
    for (const mach_port_t to : {service, a.Port(), service, a.Port()}) {
        struct {
            mach_msg_header_t header;
            mach_msg_body_t body;
            mach_msg_ool_descriptor_t data;
            mach_msg_port_descriptor_t port;
            NDR_record_t ndr;
            uint32_t count;
        } m{};
        m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0u) | MACH_MSGH_BITS_COMPLEX;
        m.header.msgh_size = sizeof(m);
        m.header.msgh_remote_port = to;
        m.header.msgh_id = MACH_NOTIFY_NO_SENDERS;
        m.body.msgh_descriptor_count = 2;
        m.data = {region.data(),           0,
                  MACH_MSG_VIRTUAL_COPY,   0,
                  MACH_MSG_OOL_DESCRIPTOR, mach_msg_size_t(region.size())};
        m.port.name = mine;
        m.port.disposition = MACH_MSG_TYPE_MAKE_SEND;
        m.port.type = MACH_MSG_PORT_DESCRIPTOR;
        m.ndr = NDR_record;
        m.count = 1;
        ASSERT_EQ(mach_msg(&m.header, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof(m), 0,
                           MACH_PORT_NULL, 1000, MACH_PORT_NULL),
                  MACH_MSG_SUCCESS);
        // The bare form of the notice, too.
        mach_no_senders_notification_t bare{};
        bare.not_header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0u);
        bare.not_header.msgh_size = offsetof(mach_no_senders_notification_t, trailer);
        bare.not_header.msgh_remote_port = to;
        bare.not_header.msgh_id = MACH_NOTIFY_NO_SENDERS;
        bare.NDR = NDR_record;
        ASSERT_EQ(mach_msg(&bare.not_header, MACH_SEND_MSG | MACH_SEND_TIMEOUT,
                           bare.not_header.msgh_size, 0, MACH_PORT_NULL, 1000, MACH_PORT_NULL),
                  MACH_MSG_SUCCESS);
    }
    // Answered on both connections: everything sent before has been handled.
    EXPECT_EQ(a.GetValue<int32_t>(Selector::kHogMode), -1);
    Client b(service);
    ASSERT_TRUE(b.Connected());
    ASSERT_TRUE(b.Disconnect() == KERN_SUCCESS);
    EXPECT_TRUE(a.Connected());
    EXPECT_EQ(a.GetValue<int32_t>(Selector::kHogMode), -1);
    EXPECT_TRUE(WaitFor(2000, [&] { return CountFdsOf(h.Pid()) <= fdsBefore; }))
        << CountFdsOf(h.Pid()) << " descriptors, " << fdsBefore << " before";
    EXPECT_EQ(CountRegionsOf(h.Pid()), regionsBefore);
    mach_port_mod_refs(mach_task_self(), mine, MACH_PORT_RIGHT_RECEIVE, -1);
    EXPECT_EQ(a.Disconnect(), KERN_SUCCESS);
    EXPECT_EQ(h.WaitExit(5000), 0);
}

// A Connect whose answer cannot be given does not leave a client behind: the assistant still
// ends with its last real client.
class AssistantPhantom : public ::testing::TestWithParam<bool> {};

TEST_P(AssistantPhantom, ConnectWithoutAnAnswerLeavesNoClient) {
    const bool replyPortDies = GetParam();
    Harness h;
    const mach_port_t service = h.Start();
    ASSERT_TRUE(MACH_PORT_VALID(service));
    const mach_port_t reply = replyPortDies ? NewPort() : MACH_PORT_NULL;
    Messages::ConnectRequest m{};
    m.head.msgh_bits =
        MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, replyPortDies ? MACH_MSG_TYPE_MAKE_SEND_ONCE : 0u);
    m.head.msgh_size = sizeof(m);
    m.head.msgh_remote_port = service;
    m.head.msgh_local_port = reply;
    m.head.msgh_id = kConnect;
    m.ndr = NDR_record;
    m.pid = getpid();
    ASSERT_EQ(mach_msg(&m.head, MACH_SEND_MSG, sizeof(m), 0, MACH_PORT_NULL, 0, MACH_PORT_NULL),
              MACH_MSG_SUCCESS);
    if (replyPortDies) mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
    Client a(service);
    ASSERT_TRUE(a.Connected());
    EXPECT_EQ(a.Disconnect(), KERN_SUCCESS);
    EXPECT_EQ(h.WaitExit(5000), 0);
}

INSTANTIATE_TEST_SUITE_P(NoReplyPortOrADeadOne, AssistantPhantom, ::testing::Bool());

kern_return_t RegisterDeviceStates(mach_port_t via, mach_port_t notify) {
    VMRegion states;
    uint32_t count = 0;
    return CMIODPASampleGetDeviceStates(via, notify, states, count);
}

// A notification waiting on `port`, of id `id`.
bool Notified(mach_port_t port, mach_msg_id_t id = kDeviceStatesChanged) {
    machtest::AnyRcv r;
    return machtest::Receive(port, r, 0) == MACH_MSG_SUCCESS && r.header.msgh_id == id;
}

// Registrations are bounded per client: one over the bound uses up the client's oldest by
// notifying it (a released one would tell the client the assistant died). They are refused
// from a port that is not a client's, and one whose port died no longer counts.
TEST(AssistantHostile, NotificationRegistrationsAreBounded) {
    Harness h;
    const mach_port_t service = h.Start();
    ASSERT_TRUE(MACH_PORT_VALID(service));
    Client a(service);
    ASSERT_TRUE(a.Connected());
    std::vector<mach_port_t> ports;
    size_t bound = 0;
    for (size_t i = 0; i < 40 && !bound; ++i) {
        ports.push_back(NewPort());
        ASSERT_EQ(RegisterDeviceStates(a.Port(), ports.back()), KERN_SUCCESS);
        if (Notified(ports[0])) bound = i;
    }
    ASSERT_GE(bound, 2u);  // a second registration by one client is normal
    for (size_t i = 1; i <= bound; ++i)
        EXPECT_FALSE(Notified(ports[i])) << "registration " << i;
    EXPECT_EQ(RegisterDeviceStates(service, NewPort()), Status::kIllegalOperation);

    // All but the newest die: as many fresh ones fit without using up the newest.
    for (size_t i = 1; i < bound; ++i)
        mach_port_mod_refs(mach_task_self(), ports[i], MACH_PORT_RIGHT_RECEIVE, -1);
    for (size_t i = 1; i < bound; ++i)
        ASSERT_EQ(RegisterDeviceStates(a.Port(), NewPort()), KERN_SUCCESS);
    EXPECT_FALSE(Notified(ports[bound]));
    ASSERT_EQ(RegisterDeviceStates(a.Port(), NewPort()), KERN_SUCCESS);
    EXPECT_TRUE(Notified(ports[bound]));
}

TEST(AssistantHostile, ClientsAreBounded) {
    Harness h;
    const mach_port_t service = h.Start();
    ASSERT_TRUE(MACH_PORT_VALID(service));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 100; ++i)
        clients.push_back(std::make_unique<Client>(service));
    size_t connected = 0;
    for (const auto& c : clients)
        connected += c->Connected();
    EXPECT_GE(connected, 16u);
    EXPECT_LT(connected, clients.size());
    // One leaves: one more fits.
    for (auto& c : clients) {
        if (!c->Connected()) continue;
        EXPECT_EQ(c->Disconnect(), KERN_SUCCESS);
        break;
    }
    Client late(service);
    EXPECT_TRUE(late.Connected());
    EXPECT_EQ(late.GetValue<int32_t>(Selector::kHogMode), -1);
}

// What a client that does not read may hold in its port, in picture bytes.
constexpr size_t kUnreadBound = size_t(24) << 20;

// A client that starts the stream and never reads holds only a few frames in its port; the
// others are dropped for it. Once it reads again it gets frames again.
TEST(AssistantHostile, AClientThatDoesNotReadHoldsFewFrames) {
    Harness h;
    h.AttachWriter({{1920, 1080}});
    const mach_port_t service = h.Start();
    ASSERT_TRUE(MACH_PORT_VALID(service));
    Client idle(service), reader(service);
    ASSERT_TRUE(idle.Connected());
    ASSERT_TRUE(reader.Connected());
    const uint32_t fullHD = 5;
    std::vector<uint8_t> format(sizeof(fullHD));
    std::memcpy(format.data(), &fullHD, sizeof(fullHD));
    ASSERT_EQ(idle.Set(Selector::kFormatDescription, kScopeInput, 1, format), KERN_SUCCESS);
    ASSERT_EQ(idle.StartStream(), KERN_SUCCESS);
    ASSERT_EQ(reader.StartStream(), KERN_SUCCESS);
    ArrivedFrame f;
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(reader.Receive(f)) << "frame " << i;
    EXPECT_EQ(f.picture.Size(), 4147200u);
    size_t waiting = 0;
    for (; waiting < 100 && idle.Receive(f, 0); ++waiting) {
    }
    EXPECT_GT(waiting, 0u);
    EXPECT_LE(waiting * f.picture.Size(), kUnreadBound) << waiting << " frames waited";
    EXPECT_TRUE(idle.Receive(f));
}

}  // namespace
}  // namespace assistant_test
