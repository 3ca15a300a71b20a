// The debug-bridge poll against fake "adb" scripts in a private working directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "LinkTestUtil.h"
#include "app/link/AdbPoll.h"
#include "app/link/CClient.h"
#include "app/link/CMcast.h"
#include "app/link/StopEvent.h"
#include "app/link/Subprocess.h"
#include "common/ClockAndErrors.h"
#include "tests/support/NetNs.h"
#include "tests/support/TempDir.h"

using linktest::TakeError;
using Strings = std::vector<std::string>;

namespace {

// Logs each call's arguments as one line "a|b|c|" to calls.log; "devices" prints listing.txt.
const char* const kFakeAdb = R"(#!/bin/sh
for a in "$@"; do printf '%s|' "$a"; done >> calls.log
echo >> calls.log
if [ "$1" = devices ]; then cat listing.txt; fi
exit 0
)";

// Each test runs inside its own temporary directory, so the relative "./adb" the poll starts, and
// the listing.txt and calls.log the fake script reads and appends to, all resolve there. The old
// working directory is put back in TearDown.
class AdbPollTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Drains any error left by an earlier test, so this test's later TakeError() checks see
        // only what its own calls reported.
        TakeError();
        ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
        // The chdir comes after getcwd has saved the old directory; a failed ASSERT in SetUp stops
        // the test before it runs anywhere else.
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    // TearDown runs before the members are destroyed, so the process has left the temporary
    // directory by the time dir removes it.
    void TearDown() override { ASSERT_EQ(chdir(oldCwd), 0); }

    // Writes the script as executable, the listing it prints for "devices", and an empty
    // calls.log, so each case of a looping test starts with an empty log. A custom script still
    // finds both files beside it.
    void FakeAdb(const std::string& listing, const char* script = kFakeAdb) {
        dir.Write("adb", script, true);
        dir.Write("listing.txt", listing);
        dir.Write("calls.log", "");
    }
    // Splits calls.log at each '\n'; text after the last newline is dropped. The default script
    // ends each call with a newline, so one run of "adb devices" gives the single line "devices|".
    Strings Calls() {
        Strings lines;
        const std::string log = dir.Read("calls.log");
        for (size_t start = 0, nl; (nl = log.find('\n', start)) != std::string::npos;
             start = nl + 1)
            lines.push_back(log.substr(start, nl - start));
        return lines;
    }
    // Polls with a StopEvent that is never signalled, so the poll runs to its end.
    std::vector<UsbPeer> Poll() {
        const StopEvent stop;
        return CAdbPoll::Poll(stop);
    }

    tovra::test::TempDir dir{"adb"};
    // getcwd returns nullptr if the path does not fit in 4096 bytes, which fails the SetUp
    // assertion.
    char oldCwd[4096];
};

// The log line the fake script writes for a forward, without the program name: Fwd("BBB", 4699)
// gives "-s|BBB|forward|tcp:4699|tcp:4699|". The remote port is always 4699; only the local port
// varies.
std::string Fwd(const std::string& serial, int port) {
    return "-s|" + serial + "|forward|tcp:" + std::to_string(port) + "|tcp:4699|";
}

void ExpectUsbPeer(const UsbPeer& p, int k) {
    uint8_t uid[16] = {uint8_t(k)};
    EXPECT_EQ(std::memcmp(p.uid, uid, 16), 0);
    EXPECT_EQ(p.address.sin_family, AF_INET);
    EXPECT_EQ(ntohl(p.address.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(p.address.sin_port), 4698 + k);
}

}  // namespace

TEST(AdbParse, DeviceListings) {
    struct Case {
        const char* what;
        std::string output;
        Strings serials;
    };
    // Only lines ending in '\n' whose status after the tab is exactly "device" count. So "BBB"
    // without a final newline, "device\r" from CRLF, a line with no tab, and offline or
    // unauthorized devices are all left out. Spaces around the tab are tolerated.
    const Case cases[] = {
        {"one device",
         "List of devices attached\n0123456789ABCDEF\tdevice\n\n",
         {"0123456789ABCDEF"}},
        {"unauthorized first",
         "List of devices attached\nAAA\tunauthorized\nBBB\tdevice\n",
         {"BBB"}},
        {"spaces before device", "R58M   \t  device\n", {"R58M"}},
        {"last line without end", "AAA\tdevice\nBBB\tdevice", {"AAA"}},
        {"none", "List of devices attached\n\n", {}},
        {"offline", "AAA\toffline\n", {}},
        {"server start noise",
         "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
         "emulator-5554\tdevice\n192.168.1.5:5555\tdevice\n",
         {"emulator-5554", "192.168.1.5:5555"}},
        {"error text", "adb: error: failed to get feature set: no devices/emulators found\n", {}},
        {"word alone", "device\n", {}},
        {"CRLF", "AAA\tdevice\r\n", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CAdbPoll::ParseDevices(c.output), c.serials) << c.what;
}

// The accepted serials use only letters, digits and '-', '.', ':' and '_'. The empty string, shell
// metacharacters, whitespace and quotes are refused, and so is a leading '-', so that a serial can
// never be read as an option.
TEST(AdbParse, SerialsOutsideTheBridgesCharacterSetAreRefused) {
    struct Case {
        const char* serial;
        bool safe;
    };
    const Case cases[] = {
        {"0123456789ABCDEF", true},
        {"emulator-5554", true},
        {"192.168.1.5:5555", true},
        {"adb-R58M123-AbC._adb-tls-connect._tcp", true},
        {"", false},
        {"abc;touch /tmp/x", false},
        {"$(touch x)", false},
        {"`id`", false},
        {"a b", false},
        {"a|b", false},
        {"a&b", false},
        {"-s", false},
        {"--help", false},
        {"a\"b", false},
        {"a'b", false},
        {"a\\b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CAdbPoll::IsSafeSerial(c.serial), c.safe) << c.serial;
    // The length limit is inclusive: 128 characters pass and 129 are refused.
    EXPECT_FALSE(CAdbPoll::IsSafeSerial(std::string(129, 'a')));
    EXPECT_TRUE(CAdbPoll::IsSafeSerial(std::string(128, 'a')));
    // ParseDevices applies the same check per line, so a hostile serial is dropped while a later
    // good line is still kept.
    EXPECT_EQ(CAdbPoll::ParseDevices("abc;touch /tmp/x\tdevice\n$(id)\tdevice\nOK1\tdevice\n"),
              Strings{"OK1"});
}

TEST(AdbParse, ForwardCommand) {
    // The command is an argument vector, not a shell string. Index 0 forwards local tcp:4699 and
    // each further index adds one, so index 4 gives tcp:4703.
    EXPECT_EQ(CAdbPoll::ForwardCommand("0123456789ABCDEF", 0),
              (Strings{"./adb", "-s", "0123456789ABCDEF", "forward", "tcp:4699", "tcp:4699"}));
    EXPECT_EQ(CAdbPoll::ForwardCommand("X", 4)[4], "tcp:4703");
}

// What the bridge lists, the commands one poll runs for it and the phones it offers: every
// device is forwarded to the next port, at most four become peers.
TEST_F(AdbPollTest, ListedDevicesAreForwardedAndOffered) {
    struct Case {
        const char* what;
        const char* listing;
        Strings calls;
        size_t peers;
    };
    // The fifth case shows that every listed device is forwarded (ports 4699 to 4703), but only
    // the first four become peers.
    const Case cases[] = {
        {"one device",
         "List of devices attached\n0123456789ABCDEF\tdevice\n\n",
         {"devices|", Fwd("0123456789ABCDEF", 4699)},
         1},
        {"an unauthorized device is skipped",
         "List of devices attached\nAAA\tunauthorized\nBBB\tdevice\n",
         {"devices|", Fwd("BBB", 4699)},
         1},
        {"five devices: five forwards, four peers",
         "List of devices attached\nS1\tdevice\nS2\tdevice\nS3\tdevice\nS4\tdevice\nS5\tdevice\n",
         {"devices|", Fwd("S1", 4699), Fwd("S2", 4700), Fwd("S3", 4701), Fwd("S4", 4702),
          Fwd("S5", 4703)},
         4},
        {"no devices, no forward", "List of devices attached\n\n", {"devices|"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rewriting the files for each case empties calls.log, so Calls() shows only this case's
        // poll.
        FakeAdb(c.listing);
        const auto peers = Poll();
        EXPECT_EQ(Calls(), c.calls);
        ASSERT_EQ(peers.size(), c.peers);
        for (size_t k = 1; k <= c.peers; ++k)
            ExpectUsbPeer(peers[k - 1], int(k));
    }
}

TEST_F(AdbPollTest, HostileSerialsRunNothing) {
    // If any of these serials reached a shell, its touch would create a pwned file here. Only GOOD
    // is forwarded, and it gets the first port 4699 even though it is listed fifth, so ports go
    // only to accepted serials.
    FakeAdb(
        "List of devices attached\n"
        "abc;touch pwned1\tdevice\n"
        "$(touch pwned2)\tdevice\n"
        "`touch pwned3`\tdevice\n"
        "x && touch pwned4\tdevice\n"
        "GOOD\tdevice\n");
    const auto peers = Poll();
    EXPECT_EQ(Calls(), (Strings{"devices|", Fwd("GOOD", 4699)}));
    EXPECT_EQ(peers.size(), 1u);
    for (const char* f : {"pwned1", "pwned2", "pwned3", "pwned4"})
        EXPECT_FALSE(dir.Exists(f)) << f;
}

TEST_F(AdbPollTest, ArgumentsReachTheProgramAsTheyStand) {
    // The script echoes each argument on its own line and then writes "oops" to standard error.
    dir.Write("show", "#!/bin/sh\nprintf '%s\\n' \"$@\"\necho oops >&2\n", true);
    const ProgramRun run = RunProgram({"./show", "a;touch pwned", "$(touch pwned)", "`id`", "x y"});
    EXPECT_TRUE(run.started);
    // The arguments arrive unchanged, with no shell expansion, and standard error is captured into
    // output after standard output.
    EXPECT_EQ(run.output, "a;touch pwned\n$(touch pwned)\n`id`\nx y\noops\n");
    EXPECT_FALSE(dir.Exists("pwned"));
}

// First there is no adb file at all, then a file that is present but not executable. Both give no
// peers and record no error.
TEST_F(AdbPollTest, MissingBridgeIsQuiet) {
    EXPECT_TRUE(Poll().empty());
    EXPECT_EQ(TakeError(), "");
    dir.Write("adb", "not a program", false);  // present but not executable
    EXPECT_TRUE(Poll().empty());
    EXPECT_EQ(TakeError(), "");
}

TEST_F(AdbPollTest, BridgeErrorsOnStandardErrorFormNoDevice) {
    // The error text arrives on standard error, which RunProgram captures into the same output. It
    // has no tab and no "device" status, so it yields no serial.
    FakeAdb("", "#!/bin/sh\necho 'adb: error: no devices/emulators found' >&2\nexit 1\n");
    EXPECT_TRUE(Poll().empty());
}

TEST_F(AdbPollTest, HangingBridgeIsAbandonedWhenStopping) {
    // The script first marks in calls.log that it started, then replaces itself with a 30 s sleep.
    FakeAdb("", "#!/bin/sh\necho started >> calls.log\nexec sleep 30\n");
    StopEvent stop;
    std::thread stopper([&] {
        // Stop once the bridge is really running (bounded wait for its mark).
        for (int i = 0; i < 1000 && Calls().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.Signal();
    });
    const double start = GetTime();
    EXPECT_TRUE(CAdbPoll::Poll(stop).empty());
    stopper.join();
    EXPECT_LT(GetTime() - start, 20.0);  // not the 30 s of the hanging program
}

TEST_F(AdbPollTest, KillServer) {
    FakeAdb("");
    CAdbPoll::KillServer();
    // One run of "adb kill-server" and nothing else.
    EXPECT_EQ(Calls(), Strings{"kill-server|"});
}

TEST_F(AdbPollTest, PeerManagerStopsTheServerWhenDestroyed) {
    FakeAdb("");
    { CClient client(wire::kPeerDesktop, 1); }
    EXPECT_EQ(Calls(), Strings{"kill-server|"});
}

namespace {

// McastPeer runs on the listener's thread, so each report is stored under m and cv wakes WaitFor
// in the test thread.
class UsbRecorder : public MMcastCallBack {
public:
    void McastPeer(const uint8_t* uid, wire::PeerType type, const uint8_t* name,
                   const sockaddr* address) override {
        std::lock_guard<std::mutex> g(m);
        Report r{};
        std::memcpy(r.uid, uid, 16);
        r.type = type;
        // The name is read as a NUL-terminated string.
        r.name = reinterpret_cast<const char*>(name);
        // Copies only the size of a sockaddr_in, because the USB peers checked below are IPv4
        // loopback addresses.
        std::memcpy(&r.address, address, sizeof r.address);
        reports.push_back(r);
        cv.notify_all();
    }
    struct Report {
        uint8_t uid[16];
        int type;
        std::string name;
        sockaddr_in address;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Report> reports;
};

}  // namespace

TEST_F(AdbPollTest, ListenerReportsUsbPhones) {
    // Network namespaces need root and the ip tool; without them the test is skipped, not failed.
    if (!tovra::test::CanCreateNetNs()) GTEST_SKIP() << "needs root and ip";
    // The listener runs only while some interface is there to listen on.
    tovra::test::NetNs app("adb-app"), phone("adb-phone");
    tovra::test::VethPair link({&app, "veth0", {"10.79.0.1/24"}},
                               {&phone, "veth1", {"10.79.0.2/24"}});
    FakeAdb(
        "List of devices attached\nS1\tdevice\nS2\tdevice\nS3\tdevice\nS4\tdevice\nS5\tdevice\n");
    UsbRecorder rec;
    CMcast listener;
    // The callback is installed from inside the app namespace, where the veth interface gives the
    // listener something to run on.
    app.Run([&] { listener.SetCallBack(&rec); });
    // Five devices are listed, but the wait is for four reports, because at most four become
    // peers.
    ASSERT_TRUE(linktest::WaitFor(rec.m, rec.cv, 10.0, [&] { return rec.reports.size() >= 4; }));
    listener.SetCallBack(nullptr);
    for (int k = 1; k <= 4; ++k) {
        const auto& r = rec.reports[k - 1];
        EXPECT_EQ(r.uid[0], k);
        EXPECT_EQ(r.type, wire::kPeerAndroid);
        EXPECT_EQ(r.name, "Android");
        EXPECT_EQ(ntohs(r.address.sin_port), 4698 + k);
        EXPECT_EQ(ntohl(r.address.sin_addr.s_addr), INADDR_LOOPBACK);
    }
    // At least one full poll ran: one "devices" call plus five forwards.
    EXPECT_GE(Calls().size(), 6u);
}
