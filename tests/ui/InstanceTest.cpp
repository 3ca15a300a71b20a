// One instance per user, between real processes of the staged application: later starts hand
// their request over the private local socket and exit.
#include <gtest/gtest.h>

#include <QSettings>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Child.h"
#include "TestEnv.h"
#include "app/ui/InstanceChannel.h"
#include "app/ui/SingleApplication.h"

using namespace std::chrono_literals;
using uitest::Eventually;

namespace {

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        uitest::PrivateHome();
        segment = uitest::UseFreshSegment("inst");
        socketPath = uitest::PrivateRuntime() + "/tovra/" + SingleApplication::kServerName;
        QSettings("Tovra", "webcam").clear();
        QSettings("Tovra", "webcam").sync();
    }
    std::unique_ptr<uitest::Child> Start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{uitest::StagedApp()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<uitest::Child>(argv);
    }
    // Runs a later start to its end; its exit status.
    int RunToEnd(const std::vector<std::string>& args) {
        auto child = Start(args);
        const auto status = child->Wait(10s);
        EXPECT_TRUE(status.has_value()) << "a later start did not exit";
        return status.value_or(-1);
    }
    // The choice the window applies to the segment when it is shown.
    static void SetStoredBlankVideo(bool blank) {
        QSettings settings("Tovra", "webcam");
        settings.setValue("blankVideo", blank);
        settings.sync();
    }
    // True while an instance accepts on the channel; a socket left by a dead one refuses.
    bool Listening() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool accepted =
            fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) close(fd);
        return accepted;
    }
    bool SocketThere() const {
        struct stat st {};
        return lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }

    std::string segment;
    std::string socketPath;
};

}  // namespace

TEST_F(InstanceTest, QuitWithNothingRunningExitsAtOnce) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RunToEnd({"--quit"}), 0);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("--quit with nothing running took %.0f ms\n", ms);
    EXPECT_FALSE(SocketThere());  // no server was set up
    EXPECT_FALSE(uitest::SegmentPeek(segment).Exists());
}

TEST_F(InstanceTest, LaterStartsShowQuitOrDoNothing) {
    // Stored choice applied when the tab is shown: the segment's flag tells whether the hidden
    // window of the running instance was shown.
    SetStoredBlankVideo(true);

    auto running = Start({"--tray"});
    uitest::SegmentPeek seg(segment);
    ASSERT_TRUE(
        Eventually([&] { return SocketThere() && seg.Open() && seg->appRunning == 1; }, 15s))
        << running->Output();

    // The channel is private to this user.
    struct stat st {};
    ASSERT_EQ(stat((uitest::PrivateRuntime() + "/tovra").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, geteuid());

    // "--tray" while running: nothing visible happens. Then no argument: the hidden window is
    // shown. The stored choice differs for the two, so the flag the window applies when shown
    // tells which request showed it; the instance takes requests in order.
    SetStoredBlankVideo(false);
    EXPECT_EQ(RunToEnd({"--tray"}), 0);
    SetStoredBlankVideo(true);
    EXPECT_EQ(RunToEnd({}), 0);
    EXPECT_TRUE(Eventually([&] { return seg->blankVideo == 1; }, 5s))
        << "the window stayed hidden, or \"--tray\" showed it";
    EXPECT_TRUE(running->Running());

    // "--quit" (a second argument is ignored): the running instance ends cleanly, and collects
    // the error a reader left in the segment into its log.
    QSettings("Tovra", "webcam").remove("erd");
    QSettings("Tovra", "webcam").sync();
    ASSERT_TRUE(seg.LeaveModuleError("mi:test"));
    EXPECT_EQ(RunToEnd({"--quit", "--tray"}), 0);
    const auto status = running->Wait(15s);
    ASSERT_TRUE(status.has_value()) << "the running instance did not quit";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(seg->appRunning, 0);                        // detached
    EXPECT_FALSE(uitest::SegmentPeek(segment).Exists());  // it was the last one attached
    EXPECT_FALSE(SocketThere());
    EXPECT_EQ(seg->moduleError[0], 0);
    EXPECT_EQ(QSettings("Tovra", "webcam").value("erd").toString(), "q:mi:test");
}

TEST_F(InstanceTest, ArgumentsMatchOnlyExactly) {
    auto running = Start({"--tray"});
    uitest::SegmentPeek seg(segment);
    ASSERT_TRUE(
        Eventually([&] { return SocketThere() && seg.Open() && seg->appRunning == 1; }, 15s));
    SetStoredBlankVideo(true);
    // "--QUIT" is no recognised argument: it shows the window instead of quitting.
    EXPECT_EQ(RunToEnd({"--QUIT"}), 0);
    EXPECT_TRUE(Eventually([&] { return seg->blankVideo == 1; }, 5s));
    EXPECT_TRUE(running->Running());
    EXPECT_EQ(RunToEnd({"--quit"}), 0);
    EXPECT_EQ(running->Wait(15s).value_or(-1), 0);
}

TEST_F(InstanceTest, StartsAfterAnInstanceThatDied) {
    {
        auto dead = Start({"--tray"});
        uitest::SegmentPeek seg(segment);
        ASSERT_TRUE(
            Eventually([&] { return SocketThere() && seg.Open() && seg->appRunning == 1; }, 15s));
        dead->Signal(SIGKILL);
        dead->Wait(5s);
    }
    ASSERT_TRUE(SocketThere());  // stale
    ASSERT_FALSE(Listening());
    auto running = Start({"--tray"});
    // It takes the channel over (the dead one's segment state may still be there).
    ASSERT_TRUE(Eventually([&] { return Listening(); }, 15s)) << running->Output();
    uitest::SegmentPeek seg(segment);
    ASSERT_TRUE(Eventually(
        [&] { return seg.Open() && seg->attachCount == 1 && seg->appRunning == 1; }, 15s));
    EXPECT_TRUE(running->Running());
    EXPECT_EQ(RunToEnd({"--quit"}), 0);
    EXPECT_EQ(running->Wait(15s).value_or(-1), 0);
    EXPECT_FALSE(uitest::SegmentPeek(segment).Exists());
}

TEST_F(InstanceTest, SigtermEndsCleanly) {
    auto running = Start({"--tray"});
    uitest::SegmentPeek seg(segment);
    ASSERT_TRUE(Eventually([&] { return seg.Open() && seg->appRunning == 1; }, 15s));
    running->Signal(SIGTERM);
    EXPECT_EQ(running->Wait(15s).value_or(-1), 0);
    EXPECT_EQ(seg->appRunning, 0);
    EXPECT_FALSE(uitest::SegmentPeek(segment).Exists());
}

// Starts at the same instant: exactly one runs, the others hand over and exit, and the segment
// stays named and counted for the one that runs.
TEST_F(InstanceTest, SimultaneousStartsLeaveExactlyOneInstance) {
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        const int starts = 2 + round % 2;
        std::vector<std::unique_ptr<uitest::Child>> apps;
        for (int i = 0; i < starts; ++i)
            apps.push_back(Start({"--tray"}));
        uitest::SegmentPeek seg(segment);
        int exited = 0;
        ASSERT_TRUE(Eventually(
            [&] {
                exited = 0;
                for (auto& app : apps)
                    exited += !app->Running();
                return exited >= starts - 1 && SocketThere() && seg.Open() && seg->appRunning == 1;
            },
            15s))
            << "round " << round << ": " << starts - exited << " of " << starts << " still run";
        std::unique_ptr<uitest::Child>* survivor = nullptr;
        for (auto& app : apps) {
            if (app->Running()) {
                EXPECT_EQ(survivor, nullptr) << "round " << round << ": a second instance runs";
                survivor = &app;
            } else {
                EXPECT_EQ(app->Wait(1s).value_or(-1), 0) << "round " << round;
            }
        }
        ASSERT_NE(survivor, nullptr) << "round " << round << ": none runs";
        EXPECT_EQ(seg->attachCount, 1) << "round " << round;
        EXPECT_TRUE(uitest::SegmentPeek(segment).Exists()) << "round " << round;
        (*survivor)->Signal(SIGTERM);
        ASSERT_EQ((*survivor)->Wait(15s).value_or(-1), 0) << "round " << round;
        EXPECT_FALSE(uitest::SegmentPeek(segment).Exists()) << "round " << round;
    }
}

TEST(InstanceChannel, FolderMustBePrivateAndOurs) {
    const std::string base = uitest::MakeTempDir("chan");
    // Created with 0700.
    const std::string fresh = base + "/fresh";
    ASSERT_TRUE(EnsurePrivateDir(QString::fromStdString(fresh)));
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An own folder others could read or enter is closed.
    const std::string open = base + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    chmod(open.c_str(), 0755);
    ASSERT_TRUE(EnsurePrivateDir(QString::fromStdString(open)));
    ASSERT_EQ(stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // One others could write into may hold entries planted by them: refused.
    const std::string writable = base + "/writable";
    ASSERT_EQ(mkdir(writable.c_str(), 0700), 0);
    chmod(writable.c_str(), 0777);
    EXPECT_FALSE(EnsurePrivateDir(QString::fromStdString(writable)));
    // Someone else's folder, a symbolic link or a plain file are refused.
    const std::string foreign = base + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), geteuid() + 4242, getegid()), 0);
    EXPECT_FALSE(EnsurePrivateDir(QString::fromStdString(foreign)));
    const std::string link = base + "/link";
    ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
    EXPECT_FALSE(EnsurePrivateDir(QString::fromStdString(link)));
    const std::string file = base + "/file";
    close(creat(file.c_str(), 0600));
    EXPECT_FALSE(EnsurePrivateDir(QString::fromStdString(file)));
}

TEST(InstanceChannel, FallsBackToAPerUserFolderInTmp) {
    const std::string saved = uitest::PrivateRuntime();
    unsetenv("XDG_RUNTIME_DIR");
    const QString path = InstanceChannelPath("name");
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    EXPECT_EQ(path, QString("/tmp/tovra-%1/name").arg(geteuid()));
    EXPECT_EQ(InstanceChannelPath("name"), QString::fromStdString(saved + "/tovra/name"));
}
