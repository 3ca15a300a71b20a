// The discovery listener inside network namespaces made by the test: interface filter, socket
// list, datagram validation, reported addresses, and the peer manager end to end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <posix/UniqueFd.h>
#include "LinkTestUtil.h"
#include "TestServer.h"
#include "app/link/CClient.h"
#include "app/link/CMcast.h"
#include "common/ClockAndErrors.h"
#include "tests/support/NetNs.h"

using linktest::TakeError;
using tovra::test::NetNs;
using tovra::test::VethPair;
using wire::Bytes;

namespace {

// Builds a zero-filled ifaddrs entry with only the name and address set, so the filter sees no
// flags, netmask or next link. The name pointer is borrowed, not copied, so the caller's string
// must outlive the entry.
ifaddrs Entry(const char* name, sockaddr* addr) {
    ifaddrs e{};
    e.ifa_name = const_cast<char*>(name);
    e.ifa_addr = addr;
    return e;
}

}  // namespace

// Every case uses the same IPv4 address, so only the name decides the result. Each case gives the
// expected skip decision and the exact error text the filter must leave in the log. An empty
// report means the name must be skipped or accepted quietly. "EN0" is reported while "en0" is
// accepted, so the match is case-sensitive.
TEST(InterfaceFilter, Names) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    struct Case {
        const char* name;
        bool skip;
        const char* report;
    };
    const Case cases[] = {
        {"en0", false, ""},
        {"en5", false, ""},
        {"eth0", false, ""},
        {"wlan0", false, ""},
        {"rndis0", false, ""},
        {"veth0", false, ""},
        {"radio1", false, ""},
        {"lo0", true, ""},
        {"lo", true, ""},
        {"utun2", true, ""},
        {"awdl0", true, ""},
        {"p2p0", true, ""},
        {"ipsec0", true, ""},
        {"pdp_ip0", true, ""},
        {"tap3", true, ""},
        {"rmnet0", true, ""},
        {"dummy0", true, ""},
        {"loen0", true, ""},
        {"bridge100", true, "q:unk bridge100:313"},
        {"anpi0", true, "q:unk anpi0:313"},
        {"gif0", true, "q:unk gif0:313"},
        {"EN0", true, "q:unk EN0:313"},
    };
    for (const Case& c : cases) {
        // Collects any pending error first. The log keeps the first error until it is taken, so a
        // leftover from an earlier case would be returned instead of this case's text.
        TakeError();
        ifaddrs e = Entry(c.name, reinterpret_cast<sockaddr*>(&v4));
        EXPECT_EQ(CMcast::UnsupportedAddress(&e), c.skip) << c.name;
        EXPECT_EQ(TakeError(), c.report) << c.name;
    }
}

// Rejects a missing address, a null entry and a packet-family address, and accepts IPv6 on an
// accepted name.
TEST(InterfaceFilter, Families) {
    ifaddrs none = Entry("en0", nullptr);
    EXPECT_TRUE(CMcast::UnsupportedAddress(&none));
    EXPECT_TRUE(CMcast::UnsupportedAddress(nullptr));
    sockaddr link{};
    link.sa_family = AF_PACKET;
    ifaddrs packet = Entry("en0", &link);
    EXPECT_TRUE(CMcast::UnsupportedAddress(&packet));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    ifaddrs six = Entry("en0", reinterpret_cast<sockaddr*>(&v6));
    EXPECT_FALSE(CMcast::UnsupportedAddress(&six));
    // A 300-character name is far longer than a report can hold. The expected length 2 + 111 is
    // the two-character "q:" prefix plus the reporter's 111-character cut.
    const std::string longName(300, 'x');
    ifaddrs odd = Entry(longName.c_str(), reinterpret_cast<sockaddr*>(&v6));
    TakeError();
    EXPECT_TRUE(CMcast::UnsupportedAddress(&odd));
    EXPECT_EQ(TakeError().size(), 2u + 111u);  // cut, never overflowing
}

namespace {

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tovra::test::CanCreateNetNs()) GTEST_SKIP() << "needs root and ip";
        // Clears the error log so each test's TakeError checks see only what that test caused.
        TakeError();
        app = std::make_unique<NetNs>("app");
        phone = std::make_unique<NetNs>("phone");
        link = std::make_unique<VethPair>(
            tovra::test::VethEnd{app.get(), "veth0", {"10.78.0.1/24"}},
            tovra::test::VethEnd{phone.get(), "veth1", {"10.78.0.2/24"}});
        // Interface indexes are per namespace, so each one is looked up inside its own namespace.
        // The IPv6 tests compare reported scope ids against these values.
        appIndex = app->Run([] { return if_nametoindex("veth0"); });
        phoneIndex = phone->Run([] { return if_nametoindex("veth1"); });
    }

    std::unique_ptr<NetNs> app, phone;
    std::unique_ptr<VethPair> link;
    unsigned appIndex = 0, phoneIndex = 0;
};

// What the listener reported, by the first byte of the uid.
class Recorder : public MMcastCallBack {
public:
    struct Report {
        int type;
        std::string name;
        sockaddr_storage address;
    };
    // Keys the report by uid[0], so a later report whose uid has the same first byte replaces the
    // earlier one. The address copy uses the sockaddr_in size for AF_INET and the sockaddr_in6
    // size for any other family.
    void McastPeer(const uint8_t* uid, wire::PeerType type, const uint8_t* name,
                   const sockaddr* address) override {
        std::lock_guard<std::mutex> g(m);
        Report r{type, reinterpret_cast<const char*>(name), {}};
        std::memcpy(&r.address, address,
                    address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        reports[uid[0]] = r;
        cv.notify_all();
    }
    // Counts listener cycles under the mutex and wakes any waiter. The tests treat a tick as proof
    // that the listener thread has run at least once.
    void McastTick() override {
        std::lock_guard<std::mutex> g(m);
        ++ticks;
        cv.notify_all();
    }
    // True once a report for uid0 exists, false after `seconds`. Reports are never cleared, so one
    // that arrived before the call satisfies the wait at once.
    bool WaitFor(uint8_t uid0, double seconds) {
        return linktest::WaitFor(m, cv, seconds, [&] { return reports.count(uid0) > 0; });
    }
    std::mutex m;
    std::condition_variable cv;
    std::map<int, Report> reports;
    int ticks = 0;
};

// The uid is {uid0, 0xEE, 0, ...}. A well-formed message is built first, then its header length
// and type and its port are overwritten. Only min(size, sizeof m) bytes are copied, so a smaller
// size truncates the message and a larger one pads it with zeros. For example, Disco(1, kDisco,
// 280, 279) is a 279-byte datagram whose header claims 280.
Bytes Disco(uint8_t uid0, uint8_t type, uint32_t lengthField, size_t size, uint16_t port = 4699) {
    const uint8_t uid[16] = {uid0, 0xEE};
    wire::DiscoMsg m = wire::MakeDisco(uid, wire::kPeerAndroid, "Test Phone");
    m.hdr = wire::Header::Make(lengthField, type);
    m.port = port;
    Bytes b(size, 0);
    std::memcpy(b.data(), &m, std::min(size, sizeof m));
    return b;
}

// Sends datagrams from the calling thread's namespace: IPv4 from `source` port 51000 to the
// group, or IPv6 to the group on interface `index`.
void SendV4(const char* source, const std::vector<Bytes>& datagrams) {
    // Binding the source address and port 51000 fixes what the listener sees as the sender.
    // SO_REUSEADDR lets each round bind that port again.
    posix::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(51000);
    inet_pton(AF_INET, source, &from.sin_addr);
    const int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    in_addr ifaddr = from.sin_addr;
    // Picks the outgoing interface by its address, so group traffic leaves through the veth link
    // to the app namespace.
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(wire::kDiscoveryPort);
    inet_pton(AF_INET, wire::kDiscoveryGroup4, &to.sin_addr);
    for (const Bytes& d : datagrams)
        sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void SendV6(unsigned index, const std::vector<Bytes>& datagrams) {
    posix::UniqueFd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The interface is set for the socket and again as the destination scope id, so the group send
    // goes out on `index`.
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(wire::kDiscoveryPort);
    to.sin6_scope_id = index;
    inet_pton(AF_INET6, wire::kDiscoveryGroup6, &to.sin6_addr);
    for (const Bytes& d : datagrams)
        sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Repeats `send` (from the phone's namespace) until `done` holds; bounded.
template <typename Send, typename Done>
bool AnnounceUntil(const NetNs& ns, Send send, Done done, double seconds = 15.0) {
    // Each round sends once, then gives `done` up to 0.3 s. Rounds repeat because datagrams sent
    // before the listener has its sockets are lost. A round that starts just before the deadline
    // still finishes, so the whole call can run slightly past `seconds`.
    const double deadline = GetTime() + seconds;
    while (GetTime() < deadline) {
        ns.Run(send);
        if (done(0.3)) return true;
    }
    return false;
}

// Returns the last IPv6 address on `ifname` whose text starts with "fe80". It returns "" if there
// is none or if getifaddrs fails. The check runs inside `ns`, so it sees that namespace's
// interfaces.
std::string LinkLocalNow(const NetNs& ns, const char* ifname) {
    return ns.Run([&] {
        std::string text;
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return text;
        for (ifaddrs* e = list; e; e = e->ifa_next) {
            if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET6 || strcmp(e->ifa_name, ifname))
                continue;
            char buf[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(e->ifa_addr)->sin6_addr, buf,
                      sizeof buf);
            if (std::string(buf).rfind("fe80", 0) == 0) text = buf;
        }
        freeifaddrs(list);
        return text;
    });
}

// The kernel adds the fe80:: address shortly after the link comes up; wait for it, bounded.
std::string LinkLocalOf(const NetNs& ns, const char* ifname) {
    std::string text;
    // Tries at most 50 times, 100 ms apart, which is about five seconds, then returns "" if the
    // address never appeared.
    for (int i = 0; i < 50 && text.empty(); ++i) {
        text = LinkLocalNow(ns, ifname);
        if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return text;
}

}  // namespace

TEST_F(DiscoveryTest, OneSocketPerAcceptedAddress) {
    // veth0 carries one IPv4 address (from the fixture) and, here, exactly two IPv6 ones.
    app->Exec("ip link set veth0 addrgenmode none; ip -6 addr flush dev veth0");
    // "nodad" skips duplicate address detection, so the addresses are usable as soon as they are
    // added.
    ASSERT_EQ(app->Exec("ip addr add fd78::1/64 dev veth0 nodad && ip addr add fd78::2/64 dev "
                        "veth0 nodad"),
              0);
    const auto socks = app->Run([] { return CMcast::BuildSockList(); });
    size_t v4 = 0;
    std::vector<unsigned> v6;
    for (const auto& s : socks) {
        EXPECT_GE(s->socket(), 0);
        if (s->isV4) {
            ++v4;
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &static_cast<SockListItemV4&>(*s).interfaceAddress.sin_addr, ip,
                      sizeof ip);
            EXPECT_STREQ(ip, "10.78.0.1");
        } else {
            v6.push_back(static_cast<SockListItemV6&>(*s).interfaceIndex);
        }
    }
    EXPECT_EQ(v4, 1u);
    EXPECT_EQ(v6, (std::vector<unsigned>{appIndex, appIndex}));
}

TEST_F(DiscoveryTest, InterfaceNamesDecideWhereToListen) {
    const char* accepted[] = {"en0", "en5", "eth0", "wlan0", "rndis0"};
    const char* skipped[] = {"lo0", "utun2", "awdl0", "p2p0", "ipsec0", "pdp_ip0", "bridge100"};
    int n = 1;
    std::set<std::string> expected = {"10.78.0.1"};
    std::vector<std::unique_ptr<VethPair>> links;
    // Gives interface n its own veth pair and the address 10.90.n.1/24, with n counting from 1. It
    // returns that address so accepted names can be added to the expected set.
    auto add = [&](const char* name) {
        const std::string ip = "10.90." + std::to_string(n) + ".1";
        links.push_back(std::make_unique<VethPair>(
            tovra::test::VethEnd{app.get(), name, {ip + "/24"}, false},
            tovra::test::VethEnd{phone.get(), "x" + std::to_string(n), {}, false}));
        ++n;
        return ip;
    };
    for (const char* name : accepted)
        expected.insert(add(name));
    for (const char* name : skipped)
        add(name);
    // Flushes every global and link-scope IPv6 address in the app namespace, so the socket list is
    // built from IPv4 entries only.
    app->Exec("ip -6 addr flush scope global; ip -6 addr flush scope link");
    TakeError();
    const auto socks = app->Run([] { return CMcast::BuildSockList(); });
    std::set<std::string> got;
    for (const auto& s : socks) {
        if (!s->isV4) continue;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &static_cast<SockListItemV4&>(*s).interfaceAddress.sin_addr, ip,
                  sizeof ip);
        got.insert(ip);
    }
    EXPECT_EQ(got, expected);
    // bridge100 is the only name here that the filter both skips and reports. Because the log
    // keeps only the first error, exactly one text is expected.
    EXPECT_EQ(TakeError(), "q:unk bridge100:313");
}

TEST_F(DiscoveryTest, ValidIpv4AnnouncementIsReportedWithPort4699) {
    Recorder rec;
    CMcast listener;
    app->Run([&] { listener.SetCallBack(&rec); });
    // Each round repeats all five datagrams. Uid 5 is sent last, so waiting for it also gives the
    // earlier datagrams of the round their turn. The reported port must be 4699, not the 5000 in
    // the port field and not the 51000 source port.
    const std::vector<Bytes> datagrams = {
        Disco(1, wire::kDisco, 280, 279),            // one byte short
        Disco(2, wire::kCloseConnection, 280, 280),  // wrong type
        Disco(3, wire::kDisco, 279, 280),            // length field too small
        Disco(4, wire::kDisco, 300, 300),            // longer, fine
        Disco(5, wire::kDisco, 280, 280, 5000),      // port field ignored
    };
    const bool heard = AnnounceUntil(
        *phone, [&] { SendV4("10.78.0.2", datagrams); },
        [&](double s) { return rec.WaitFor(5, s); });
    // Stops the listener before any check, so the reports map is no longer written while the test
    // reads it.
    listener.SetCallBack(nullptr);
    ASSERT_TRUE(heard);
    std::lock_guard<std::mutex> g(rec.m);
    EXPECT_EQ(rec.reports.count(1) + rec.reports.count(2) + rec.reports.count(3), 0u);
    ASSERT_EQ(rec.reports.count(4), 1u);
    for (int uid0 : {4, 5}) {
        const auto& r = rec.reports[uid0];
        EXPECT_EQ(r.type, wire::kPeerAndroid);
        EXPECT_EQ(r.name, "Test Phone");
        ASSERT_EQ(r.address.ss_family, AF_INET);
        EXPECT_STREQ(Ip2Str(reinterpret_cast<const sockaddr*>(&r.address)), "10.78.0.2, port=4699");
    }
}

TEST_F(DiscoveryTest, JunkDatagramsDoNotStarveAGoodAnnouncement) {
    Recorder rec;
    CMcast listener;
    app->Run([&] { listener.SetCallBack(&rec); });
    // Every round queues ten one-byte datagrams ahead of the phone's announcement: a listener
    // that gives up on a socket at the first short datagram falls further behind each round.
    std::vector<Bytes> round(10, Bytes{0x5A});
    // The one valid announcement is appended after the ten junk datagrams in every round.
    round.push_back(Disco(10, wire::kDisco, 280, 280));
    const bool heard = AnnounceUntil(
        *phone, [&] { SendV4("10.78.0.2", round); }, [&](double s) { return rec.WaitFor(10, s); },
        10.0);
    listener.SetCallBack(nullptr);
    EXPECT_TRUE(heard);
}

// The reported scope id must be the app's veth0 index, since scope ids belong to the receiving
// namespace. The reported address must be the phone's link-local address on veth1.
TEST_F(DiscoveryTest, Ipv6AnnouncementKeepsTheScope) {
    Recorder rec;
    CMcast listener;
    app->Run([&] { listener.SetCallBack(&rec); });
    const bool heard = AnnounceUntil(
        *phone, [&] { SendV6(phoneIndex, {Disco(6, wire::kDisco, 280, 280)}); },
        [&](double s) { return rec.WaitFor(6, s); });
    listener.SetCallBack(nullptr);
    ASSERT_TRUE(heard);
    std::lock_guard<std::mutex> g(rec.m);
    const auto& a = reinterpret_cast<const sockaddr_in6&>(rec.reports[6].address);
    ASSERT_EQ(a.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(a.sin6_port), 4699);
    EXPECT_EQ(a.sin6_scope_id, appIndex);
    char ip[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
    EXPECT_EQ(ip, LinkLocalOf(*phone, "veth1"));
}

TEST_F(DiscoveryTest, NewInterfaceIsPickedUpAtTheNextCheck) {
    Recorder rec;
    CMcast listener;
    app->Run([&] { listener.SetCallBack(&rec); });
    // The first tick comes after the sockets were built: on veth0 only.
    ASSERT_TRUE(linktest::WaitFor(rec.m, rec.cv, 10.0, [&] { return rec.ticks >= 1; }));
    VethPair added({app.get(), "veth2", {"10.80.0.1/24"}},
                   {phone.get(), "veth3", {"10.80.0.2/24"}});
    const bool heard = AnnounceUntil(
        *phone, [&] { SendV4("10.80.0.2", {Disco(9, wire::kDisco, 280, 280)}); },
        [&](double s) { return rec.WaitFor(9, s); }, 20.0);
    listener.SetCallBack(nullptr);
    ASSERT_TRUE(heard);
    std::lock_guard<std::mutex> g(rec.m);
    EXPECT_STREQ(Ip2Str(reinterpret_cast<const sockaddr*>(&rec.reports[9].address)),
                 "10.80.0.2, port=4699");
}

TEST_F(DiscoveryTest, NoInterfaceEndsTheListener) {
    // A fresh namespace whose only interface is loopback, which the filter skips, so the listener
    // finds no address to listen on.
    NetNs empty("empty");
    Recorder rec;
    CMcast listener;
    empty.Run([&] { listener.SetCallBack(&rec); });
    listener.SetCallBack(nullptr);  // joins a thread that has already ended
    EXPECT_TRUE(rec.reports.empty());
}

TEST_F(DiscoveryTest, ListenerTicksWithoutTraffic) {
    Recorder rec;
    CMcast listener;
    app->Run([&] { listener.SetCallBack(&rec); });
    // The peer manager ages its list on these ticks, so they must come when nothing is heard.
    EXPECT_TRUE(linktest::WaitFor(rec.m, rec.cv, 10.0, [&] { return rec.ticks >= 2; }));
    listener.SetCallBack(nullptr);
    EXPECT_TRUE(rec.reports.empty());
}

TEST_F(DiscoveryTest, StoppingIsPrompt) {
    Recorder rec;
    CMcast listener;
    app->Run([&] { listener.SetCallBack(&rec); });
    // Waits for one tick so the stop request arrives while the thread is already in its receive
    // loop.
    ASSERT_TRUE(linktest::WaitFor(rec.m, rec.cv, 10.0, [&] { return rec.ticks >= 1; }));
    const double start = GetTime();
    listener.SetCallBack(nullptr);
    EXPECT_LT(GetTime() - start, 5.0);  // one receive wait per socket at most, not a hang
}

namespace {

// The engine's place for the end-to-end flows: index 0, so it owns discovery.
class DiscoveringClient : public CClient {
public:
    DiscoveringClient() : CClient(wire::kPeerDesktop, 0) {}
    // Stop() runs in the derived destructor body, so the engine's threads end while m and cv still
    // exist for PeerListUpdated.
    ~DiscoveringClient() override { Stop(); }
    void PeerListUpdated() override {
        std::lock_guard<std::mutex> g(m);
        ++updates;
        cv.notify_all();
    }
    // Answers with a video size for the first camera entry. The at(0) call throws if the message
    // lists no entries.
    void HandleCamInfoMsg(CClientNet* c, const wire::CamInfoMsg* msg) override {
        const auto entries = wire::ParseCamInfo(wire::MessageBytes(&msg->hdr));
        const Bytes answer = wire::MakeVideoSize(entries.at(0).width, entries.at(0).height);
        Send(c, answer.data(), answer.size());
    }
    // Polls: before Start() no hook announces what discovery finds.
    static bool Knows(const uint8_t* uid, double seconds) {
        // The loop is do-while, so the list is checked at least once even with zero seconds. It
        // holds the static lock while reading peerList and sleeps 20 ms between checks.
        const double deadline = GetTime() + seconds;
        do {
            {
                std::lock_guard<std::mutex> g(lock);
                for (const auto& p : peerList)
                    if (std::memcmp(p->uid, uid, 16) == 0) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (GetTime() < deadline);
        return false;
    }
    int Updates() {
        std::lock_guard<std::mutex> g(m);
        return updates;
    }
    std::mutex m;
    std::condition_variable cv;
    int updates = 0;
};

// Accepts the client's connection and sends one 1920x1080 entry. It then expects exactly the
// 24-byte reply that HandleCamInfoMsg builds from it.
void ExpectSizeAnswered(TestServer& server) {
    ASSERT_TRUE(server.Accept());
    const wire::CamInfoEntry sizes[] = {{1920, 1080, 0}};
    ASSERT_TRUE(server.SendAll(wire::MakeCamInfo(sizes)));
    EXPECT_EQ(server.Read(24), wire::MakeVideoSize(1920, 1080));
}

}  // namespace

TEST_F(DiscoveryTest, PeerManagerHearsAndConnectsOverIpv4) {
    sockaddr_in listen{};
    listen.sin_family = AF_INET;
    // The server listens on kPhonePort while the announcement's port field says 5000. A connection
    // that reaches the server therefore does not use that field.
    listen.sin_port = htons(wire::kPhonePort);
    inet_pton(AF_INET, "10.78.0.2", &listen.sin_addr);
    auto server = phone->Run(
        [&] { return std::make_unique<TestServer>(reinterpret_cast<sockaddr*>(&listen)); });
    const uint8_t uid[16] = {7, 0xEE};
    // The whole client lives inside the app namespace, so its discovery and connection sockets
    // belong there.
    app->Run([&] {
        DiscoveringClient client;
        ASSERT_TRUE(AnnounceUntil(
            *phone, [&] { SendV4("10.78.0.2", {Disco(7, wire::kDisco, 280, 280, 5000)}); },
            [&](double s) { return client.Knows(uid, s); }));
        // Found while the engine was not started yet: listed, announced once at Start.
        EXPECT_EQ(client.Updates(), 0);
        client.Start();
        // Start reports the peer found earlier through exactly one PeerListUpdated call.
        EXPECT_EQ(client.Updates(), 1);
        ASSERT_TRUE(client.Connect(uid));
        ExpectSizeAnswered(*server);
    });
    std::lock_guard<std::mutex> g(CClient::lock);
    EXPECT_TRUE(CClient::peerList.empty());  // the discovering instance clears the list
}

TEST_F(DiscoveryTest, PeerManagerConnectsOverIpv6WithScope) {
    // The server must bind the phone's real link-local address with its own scope id, so the test
    // waits until the kernel has added that address.
    const std::string ll = LinkLocalOf(*phone, "veth1");
    ASSERT_FALSE(ll.empty());
    sockaddr_in6 listen{};
    listen.sin6_family = AF_INET6;
    listen.sin6_port = htons(wire::kPhonePort);
    listen.sin6_scope_id = phoneIndex;
    inet_pton(AF_INET6, ll.c_str(), &listen.sin6_addr);
    auto server = phone->Run(
        [&] { return std::make_unique<TestServer>(reinterpret_cast<sockaddr*>(&listen)); });
    const uint8_t uid[16] = {8, 0xEE};
    app->Run([&] {
        DiscoveringClient client;
        // Started before the announcement, so finding the peer must raise PeerListUpdated while
        // the engine runs.
        client.Start();
        ASSERT_TRUE(AnnounceUntil(
            *phone, [&] { SendV6(phoneIndex, {Disco(8, wire::kDisco, 280, 280)}); },
            [&](double s) { return client.Knows(uid, s); }));
        EXPECT_TRUE(
            linktest::WaitFor(client.m, client.cv, 5.0, [&] { return client.updates > 0; }));
        ASSERT_TRUE(client.Connect(uid));
        ExpectSizeAnswered(*server);
    });
}
