// Camera-using programs facing a camera service that does not answer: a listener under the
// service's name that never accepts, one that accepts and never reads, and the real assistant
// stopped with SIGSTOP while this process keeps it in use. Each program gives up after a bounded
// wait with an error instead of hanging, and once the assistant runs again the next program has
// its camera.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <CoreMediaIO/TovraHost.h>
#include <posix/UniqueFd.h>

#include "tests/ui/Child.h"
#include "tests/ui/TestEnv.h"

using namespace std::chrono_literals;

namespace {

constexpr char kServiceSocket[] = "/tovra/com.tovra.cmio.DPA.camera.sock";
// A request waits at most 10 s to be taken and 10 s for its answer: a program that asks once
// before giving up ends well within this.
constexpr auto kGivesUpWithin = 45s;
// What the host says of the plug-in whose Connect found no answer: MACH_RCV_TIMED_OUT.
constexpr char kTimedOut[] = "its initialisation failed with status 268451843";

sockaddr_un Address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    return a;
}

// A listener under the service's name in a runtime folder of its own, that answers nothing.
class SilentService {
public:
    explicit SilentService(bool accepting) : runtime_(uitest::MakeTempDir("silent")) {
        ::chmod(runtime_.c_str(), 0700);
        ::mkdir((runtime_ + "/tovra").c_str(), 0700);
        sockaddr_un a = Address(runtime_ + kServiceSocket);
        listener_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        ok_ = listener_ &&
              ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(listener_.get(), 16) == 0;
        if (ok_ && accepting) thread_ = std::thread([this] { Accept(); });
    }
    ~SilentService() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool Ok() const { return ok_; }
    std::string Env() const { return "XDG_RUNTIME_DIR=" + runtime_; }

private:
    // Takes every connection and keeps it, never reading.
    void Accept() {
        while (!stop_) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) == 1)
                kept_.emplace_back(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        }
    }
    std::string runtime_;
    posix::UniqueFd listener_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::vector<posix::UniqueFd> kept_;
    std::thread thread_;
};

std::vector<std::string> List() {
    return {uitest::ToolPath("tovra-camera-client"), "--list"};
}

// The process that listens under the service's name in our runtime folder.
pid_t ServicePid() {
    posix::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un a = Address(uitest::PrivateRuntime() + kServiceSocket);
    ucred peer{};
    socklen_t size = sizeof peer;
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return -1;
    return peer.pid;
}

TEST(SilentService, ProgramsGiveUpWithAnError) {
    SilentService neverAccepts(false);
    SilentService neverReads(true);
    ASSERT_TRUE(neverAccepts.Ok() && neverReads.Ok());
    uitest::Child first(List(), {neverAccepts.Env()});
    uitest::Child second(List(), {neverReads.Env()});
    uitest::Child streaming({uitest::ToolPath("tovra-camera-client"), "--frames", "1"},
                            {neverReads.Env()});
    for (uitest::Child* c : {&first, &second}) {
        ASSERT_EQ(c->Wait(kGivesUpWithin).value_or(-1), 0) << c->Output();
        EXPECT_NE(c->Output().find(kTimedOut), std::string::npos) << c->Output();
        EXPECT_NE(c->Output().find("{\"devices\": []}"), std::string::npos) << c->Output();
    }
    ASSERT_EQ(streaming.Wait(kGivesUpWithin).value_or(-1), 1) << streaming.Output();
    EXPECT_NE(streaming.Output().find("no camera at index 0"), std::string::npos)
        << streaming.Output();
}

TEST(SilentService, AStoppedAssistantCostsABoundedWaitAndServesAgainOnceContinued) {
    uitest::PrivateHome();
    uitest::UseFreshSegment("silent");
    // This process uses the camera too, so that the assistant stays between the programs.
    ASSERT_EQ(tovra::cmio::LoadPlugIns(), 1);
    const pid_t assistant = ServicePid();
    ASSERT_GT(assistant, 0);
    ASSERT_EQ(::kill(assistant, SIGSTOP), 0);
    uitest::Child stopped(List());
    const auto waited = stopped.Wait(kGivesUpWithin);
    ::kill(assistant, SIGCONT);
    ASSERT_EQ(waited.value_or(-1), 0) << stopped.Output();
    EXPECT_NE(stopped.Output().find(kTimedOut), std::string::npos) << stopped.Output();
    uitest::Child again(List());
    EXPECT_EQ(again.Wait(30s).value_or(-1), 0) << again.Output();
    EXPECT_NE(again.Output().find("\"name\": \"Tovra Webcam\""), std::string::npos)
        << again.Output();
    tovra::cmio::TeardownPlugIns();
    ::kill(assistant, SIGKILL);
}

}  // namespace
