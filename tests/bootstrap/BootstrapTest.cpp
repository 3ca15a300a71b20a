// Service rendezvous: check-in and look-up, unsafe names, the private runtime directory, and
// programs started on demand exactly once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <mach/mach.h>
#include <servers/bootstrap.h>

#include "BootstrapTestIds.h"
#include "tests/mach/PeerProcess.h"
#include "tests/mach/TestMessages.h"

namespace fs = std::filesystem;

namespace {

using Msg = machtest::ValueMsg;
using Rcv = machtest::ValueRcv;

// Sends a one-way message carrying `id` and `value`, copying a send right to `to` and asking for
// no reply. Without MACH_SEND_TIMEOUT, the call waits while the destination queue is full.
mach_msg_return_t Post(mach_port_t to, int id, int32_t value) {
    Msg m{{MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0u), sizeof(Msg), to, 0, 0, id},
          NDR_record,
          value};
    return mach_msg(&m.header, MACH_SEND_MSG, sizeof(m), 0, 0, 0, 0);
}

// One echo exchange with the peer service; the value it answers, or -1.
int32_t Echo(mach_port_t to, int32_t value) {
    // The same buffer is used for both the request and the reply. The request is the smaller
    // `Msg`, while the receive limit is the whole `Rcv`.
    Rcv r{};
    // The local port is this thread's MIG reply port with MAKE_SEND_ONCE, so the peer gets exactly
    // one right to answer with. The peer answers kEcho with value + 1.
    r.msg.header = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE),
                    sizeof(Msg),
                    to,
                    mig_get_reply_port(),
                    0,
                    kEcho};
    r.msg.value = value;
    // Sending and receiving happen in one call, and the wait for the answer is limited to 10000
    // ms. The reply id is not checked, so only the value proves an answer arrived.
    if (mach_msg(&r.msg.header, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TIMEOUT, sizeof(Msg),
                 sizeof(r), mig_get_reply_port(), 10000, MACH_PORT_NULL) != MACH_MSG_SUCCESS)
        return -1;
    return r.msg.value;
}

// Each test gets a fresh temporary runtime directory, a service name of its own and a launch-log
// path. These are exported as environment variables, because the peer program reads
// TOVRA_TEST_SERVICE and TOVRA_TEST_LAUNCH_LOG.
class Bootstrap : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/tovra-bs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
        // Adding the test name keeps cases apart. For example,
        // "com.tovra.test.OnlyOneProcessServesAName" cannot meet another case's service.
        service_ = std::string("com.tovra.test.") +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        log_ = root_ + "/launch.log";
        setenv("TOVRA_TEST_SERVICE", service_.c_str(), 1);
        setenv("TOVRA_TEST_LAUNCH_LOG", log_.c_str(), 1);
    }
    void TearDown() override {
        // Stop a started service without starting it again.
        fs::remove(root_ + "/tovra/" + service_ + ".server");
        mach_port_t p = MACH_PORT_NULL;
        // A look-up that succeeds here reaches a running peer, and kQuit makes its Serve loop
        // return.
        if (bootstrap_look_up(bootstrap_port, service_.c_str(), &p) == BOOTSTRAP_SUCCESS) {
            Post(p, kQuit, 0);
            mach_port_deallocate(mach_task_self(), p);
        }
        // The quitting service removes its socket meanwhile: a file may vanish under our feet.
        std::error_code ec;
        // The error_code overload never throws. Repeating the removal, up to 100 times, covers a
        // socket file that disappears during the walk and makes one pass fail.
        for (int i = 0; i < 100 && fs::exists(root_, ec); ++i)
            fs::remove_all(root_, ec);
    }

    // Registers `program` as an on-demand server for this user, then checks the service name in
    // under that server port. Both rights are dropped afterwards, and the tests that call this
    // rely on the registration still being there for later look-ups.
    void Register(const std::string& program) {
        mach_port_t server = MACH_PORT_NULL, svc = MACH_PORT_NULL;
        ASSERT_EQ(bootstrap_create_server(bootstrap_port, program.c_str(), getuid(), TRUE, &server),
                  BOOTSTRAP_SUCCESS);
        ASSERT_EQ(bootstrap_check_in(server, service_.c_str(), &svc), BOOTSTRAP_SUCCESS);
        EXPECT_EQ(mach_port_deallocate(mach_task_self(), svc), KERN_SUCCESS);
        EXPECT_EQ(mach_port_deallocate(mach_task_self(), server), KERN_SUCCESS);
    }

    // Each start of the peer appends one pid line to the log, so the line count is the number of
    // starts. A log that was never written reads as 0.
    int Launches() const {
        std::ifstream in(log_);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }

    // Waits (bounded) until nobody listens on the service socket any more.
    bool AwaitServiceGone() const {
        // strncpy copies at most sizeof(sun_path) - 1 bytes, and the zeroed sockaddr keeps the
        // last byte as a terminator.
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = root_ + "/tovra/" + service_ + ".sock";
        std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        // There are up to 500 attempts 10 ms apart, about 5 s in all. A failing connect, whether
        // because no one listens or there is no file, counts as gone.
        for (int i = 0; i < 500; ++i) {
            int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            close(fd);
            if (r != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // `log_` is the file Launches reads. RegisteringDoesNotStartTheProgram points it at a second
    // log partway through the test.
    std::string root_, service_, log_;
};

}  // namespace

// Check-in hands out the receive right and look-up a send right to the same port, so the id 5,
// value 55 message comes back on `receive`.
TEST_F(Bootstrap, LookUpReachesTheCheckedInService) {
    mach_port_t receive = MACH_PORT_NULL, send = MACH_PORT_NULL;
    ASSERT_EQ(bootstrap_check_in(bootstrap_port, service_.c_str(), &receive), BOOTSTRAP_SUCCESS);
    ASSERT_EQ(bootstrap_look_up(bootstrap_port, service_.c_str(), &send), BOOTSTRAP_SUCCESS);
    ASSERT_EQ(Post(send, 5, 55), MACH_MSG_SUCCESS);
    Rcv r{};
    ASSERT_EQ(mach_msg(&r.msg.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof(r), receive, 2000,
                       MACH_PORT_NULL),
              MACH_MSG_SUCCESS);
    EXPECT_EQ(r.msg.header.msgh_id, 5);
    EXPECT_EQ(r.msg.value, 55);
    struct stat st {};
    // The check-in also created root_/tovra, and it must be open to the owner only.
    ASSERT_EQ(stat((root_ + "/tovra").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    mach_port_deallocate(mach_task_self(), send);
    mach_port_destroy(mach_task_self(), receive);
}

// While the first check-in still holds its receive right, a second one is refused with
// SERVICE_ACTIVE and its out-port is cleared.
TEST_F(Bootstrap, OnlyOneProcessServesAName) {
    mach_port_t first = MACH_PORT_NULL, second = MACH_PORT_NULL;
    ASSERT_EQ(bootstrap_check_in(bootstrap_port, service_.c_str(), &first), BOOTSTRAP_SUCCESS);
    EXPECT_EQ(bootstrap_check_in(bootstrap_port, service_.c_str(), &second),
              BOOTSTRAP_SERVICE_ACTIVE);
    EXPECT_EQ(second, MACH_PORT_NULL);
    // Once the server is gone its stale socket is replaced.
    mach_port_destroy(mach_task_self(), first);
    mach_port_t send = MACH_PORT_NULL;
    // With no receive right left, the name no longer resolves, even though the earlier socket file
    // may still exist.
    EXPECT_EQ(bootstrap_look_up(bootstrap_port, service_.c_str(), &send),
              BOOTSTRAP_UNKNOWN_SERVICE);
    // A new check-in on the same name succeeds and replaces the stale socket.
    ASSERT_EQ(bootstrap_check_in(bootstrap_port, service_.c_str(), &second), BOOTSTRAP_SUCCESS);
    EXPECT_EQ(bootstrap_look_up(bootstrap_port, service_.c_str(), &send), BOOTSTRAP_SUCCESS);
    mach_port_deallocate(mach_task_self(), send);
    mach_port_destroy(mach_task_self(), second);
}

TEST_F(Bootstrap, UnsafeOrUnknownNamesAreRefused) {
    // The names cover a slash, "..", a leading dot, an empty name, whitespace, 81 characters and a
    // null pointer.
    const std::string tooLong(81, 'a');
    for (const char* name : {"a/b", "..", "../escape", "x..y", ".hidden", "", "with space",
                             "tab\tname", tooLong.c_str(), static_cast<const char*>(nullptr)}) {
        // The port starts as a non-null value, so the following check shows that the refusal
        // itself writes MACH_PORT_NULL.
        mach_port_t p = 7;
        EXPECT_EQ(bootstrap_check_in(bootstrap_port, name, &p), BOOTSTRAP_NOT_PRIVILEGED)
            << (name ? name : "(null)");
        EXPECT_EQ(p, MACH_PORT_NULL);
        EXPECT_EQ(bootstrap_look_up(bootstrap_port, name, &p), BOOTSTRAP_UNKNOWN_SERVICE);
    }
    mach_port_t p = MACH_PORT_NULL;
    EXPECT_EQ(bootstrap_look_up(bootstrap_port, "com.tovra.nobody", &p), BOOTSTRAP_UNKNOWN_SERVICE);
    // If "../escape" were used as a path, root_/tovra/../escape.sock would resolve to
    // root_/escape.sock. This checks that no such file appeared.
    EXPECT_FALSE(fs::exists(root_ + "/escape.sock"));
}

TEST_F(Bootstrap, ARuntimeDirectoryOthersCouldWriteIsNotUsed) {
    // The modes are 0777, 0730 (group may write) and 0703 (others may write). The directory is
    // made with 0700 and then chmod'ed, because mkdir's mode is masked by the umask.
    for (mode_t mode : {0777, 0730, 0703}) {
        ASSERT_EQ(mkdir((root_ + "/tovra").c_str(), 0700), 0);
        ASSERT_EQ(chmod((root_ + "/tovra").c_str(), mode), 0);
        mach_port_t p = MACH_PORT_NULL;
        EXPECT_EQ(bootstrap_check_in(bootstrap_port, service_.c_str(), &p),
                  BOOTSTRAP_NOT_PRIVILEGED);
        EXPECT_EQ(bootstrap_look_up(bootstrap_port, service_.c_str(), &p),
                  BOOTSTRAP_UNKNOWN_SERVICE);
        // The directory is recreated for each mode. That shows each mode is refused on its own
        // rather than after an earlier case changed it.
        ASSERT_EQ(rmdir((root_ + "/tovra").c_str()), 0);
    }
}

// Unlike a writable directory, a 0755 directory is accepted, tightened to 0700 and used.
TEST_F(Bootstrap, OurRuntimeDirectoryOthersCouldReadIsClosedAndUsed) {
    ASSERT_EQ(mkdir((root_ + "/tovra").c_str(), 0700), 0);
    ASSERT_EQ(chmod((root_ + "/tovra").c_str(), 0755), 0);
    mach_port_t receive = MACH_PORT_NULL;
    ASSERT_EQ(bootstrap_check_in(bootstrap_port, service_.c_str(), &receive), BOOTSTRAP_SUCCESS);
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/tovra").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    mach_port_destroy(mach_task_self(), receive);
}

TEST_F(Bootstrap, OnDemandServersOnlyForThisUserAndAbsolutePrograms) {
    mach_port_t server = MACH_PORT_NULL;
    // Three refusals follow: another uid, a relative program path, and on_demand set to FALSE.
    EXPECT_EQ(
        bootstrap_create_server(bootstrap_port, TOVRA_BOOTSTRAP_PEER, getuid() + 1, TRUE, &server),
        BOOTSTRAP_NOT_PRIVILEGED);
    EXPECT_EQ(bootstrap_create_server(bootstrap_port, "relative/prog", getuid(), TRUE, &server),
              BOOTSTRAP_NOT_PRIVILEGED);
    EXPECT_EQ(
        bootstrap_create_server(bootstrap_port, TOVRA_BOOTSTRAP_PEER, getuid(), FALSE, &server),
        BOOTSTRAP_NOT_PRIVILEGED);
    mach_port_t svc = MACH_PORT_NULL;
    // A port name that no create_server call returned cannot be used to check in.
    EXPECT_EQ(bootstrap_check_in(0x12345603, service_.c_str(), &svc), BOOTSTRAP_NOT_PRIVILEGED);
}

// A program started by the registration would log its start to the first log before it checks
// in; the look-up, whose echo proves a service runs, starts it with the second log.
TEST_F(Bootstrap, RegisteringDoesNotStartTheProgram) {
    Register(TOVRA_BOOTSTRAP_PEER);
    // The registration log path is kept so the test can later check that the file was never
    // created.
    const std::string registrationLog = log_;
    log_ = root_ + "/look-up.log";
    setenv("TOVRA_TEST_LAUNCH_LOG", log_.c_str(), 1);
    mach_port_t p = MACH_PORT_NULL;
    ASSERT_EQ(bootstrap_look_up(bootstrap_port, service_.c_str(), &p), BOOTSTRAP_SUCCESS);
    // The peer answers 7 with 8, which shows that the look-up started a program that checked in.
    EXPECT_EQ(Echo(p, 7), 8);
    mach_port_deallocate(mach_task_self(), p);
    // Exactly one start is recorded, and it is in the look-up log.
    EXPECT_EQ(Launches(), 1);
    EXPECT_FALSE(fs::exists(registrationLog));
}

// Eight peer processes in "look-up" mode race to resolve the same on-demand name. Each must end
// with status 0 after a good echo, and the log must show only one start.
TEST_F(Bootstrap, ConcurrentLookUpsStartTheProgramOnce) {
    Register(TOVRA_BOOTSTRAP_PEER);
    std::vector<std::unique_ptr<machtest::PeerProcess>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::make_unique<machtest::PeerProcess>(
            TOVRA_BOOTSTRAP_PEER, std::vector<std::string>{"look-up"}));
    for (auto& c : clients)
        EXPECT_EQ(c->Wait(), 0);
    EXPECT_EQ(Launches(), 1);
}

TEST_F(Bootstrap, AServiceThatExitedIsStartedAgain) {
    Register(TOVRA_BOOTSTRAP_PEER);
    // Round 1 echoes 1 → 2 with one start. After the quit, the round-2 look-up must start the
    // program again, echo 2 → 3 and bring the count to 2.
    for (int round = 1; round <= 2; ++round) {
        mach_port_t p = MACH_PORT_NULL;
        ASSERT_EQ(bootstrap_look_up(bootstrap_port, service_.c_str(), &p), BOOTSTRAP_SUCCESS);
        EXPECT_EQ(Echo(p, round), round + 1);
        EXPECT_EQ(Launches(), round);
        ASSERT_EQ(Post(p, kQuit, 0), MACH_MSG_SUCCESS);
        mach_port_deallocate(mach_task_self(), p);
        // The wait for the socket to stop listening keeps the next look-up from reaching the
        // quitting instance.
        ASSERT_TRUE(AwaitServiceGone());
    }
}

TEST_F(Bootstrap, AServiceThatExitsLeavesNoSocketBehind) {
    Register(TOVRA_BOOTSTRAP_PEER);
    mach_port_t p = MACH_PORT_NULL;
    ASSERT_EQ(bootstrap_look_up(bootstrap_port, service_.c_str(), &p), BOOTSTRAP_SUCCESS);
    // A running on-demand service listens on a file named <service>.sock in the runtime directory.
    const std::string sock = root_ + "/tovra/" + service_ + ".sock";
    EXPECT_TRUE(fs::exists(sock));
    ASSERT_EQ(Post(p, kQuit, 0), MACH_MSG_SUCCESS);
    mach_port_deallocate(mach_task_self(), p);
    ASSERT_TRUE(AwaitServiceGone());
    // The file goes as the service exits (bounded wait).
    for (int i = 0; i < 500 && fs::exists(sock); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(sock));
}

TEST_F(Bootstrap, AProgramThatCannotStartLeavesTheNameUnknown) {
    // Because the program path does not exist, the look-up cannot start anything.
    Register("/nonexistent/tovra-service");
    mach_port_t p = MACH_PORT_NULL;
    EXPECT_EQ(bootstrap_look_up(bootstrap_port, service_.c_str(), &p), BOOTSTRAP_UNKNOWN_SERVICE);
    EXPECT_EQ(p, MACH_PORT_NULL);
}

TEST_F(Bootstrap, LongRuntimeDirectoryPathsStillWork) {
    std::string deep = root_;
    // Adding 17 characters at a time to a 20-character root gives 156 characters after 8 steps.
    // Together with "/tovra/<service>.sock", that path is longer than sun_path can hold.
    while (deep.size() < 150)
        deep += "/deeper-directory";
    fs::create_directories(deep);
    setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
    mach_port_t receive = MACH_PORT_NULL, send = MACH_PORT_NULL;
    ASSERT_EQ(bootstrap_check_in(bootstrap_port, service_.c_str(), &receive), BOOTSTRAP_SUCCESS);
    ASSERT_EQ(bootstrap_look_up(bootstrap_port, service_.c_str(), &send), BOOTSTRAP_SUCCESS);
    EXPECT_EQ(Post(send, 1, 1), MACH_MSG_SUCCESS);
    mach_port_deallocate(mach_task_self(), send);
    mach_port_destroy(mach_task_self(), receive);
    // The variable is restored because TearDown's look-up reads it again, and the runtime files
    // live under root_.
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
}
