// The microphone as a Linux capture source: a private PulseAudio server (user mode, a null sink,
// the native protocol on a socket in a folder of this test; no system daemon touched), the audio
// host publishing the plug-in's input with --pulse, parec recording from it. The tone comes from
// the application's own segment writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "Tone.h"
#include "shared/CSharedMem.h"
#include "tests/ui/Child.h"
#include "tests/ui/TestEnv.h"

using namespace std::chrono_literals;
using namespace mictest;

namespace {

constexpr const char* kSource = "tovra_webcam_audio";

// The program's full path from PATH, or empty.
std::string Which(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Plays the application: a 440 Hz tone into the segment's FIFO, one 20 ms packet at a time, as
// decoded phone audio arrives.
class ToneWriter {
public:
    ToneWriter() : mWriter(0) {
        mOk = mWriter.Initialize();
        if (!mOk) return;
        mWriter.SetMobileConnected(true);
        mThread = std::thread([this] { Run(); });
    }
    ~ToneWriter() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }
    bool Ok() const { return mOk; }

private:
    void Run() {
        int16_t packet[960];
        uint64_t n = 0;
        auto next = std::chrono::steady_clock::now();
        while (!mStop) {
            for (int16_t& s : packet)
                s = int16_t(12000 * std::sin(2 * M_PI * 440.0 * double(n++) / 48000.0));
            mWriter.NewAudioData(packet, sizeof packet);
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    }

    CSharedMem mWriter;
    bool mOk = false;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// Runs a command to its end and returns its output ("" when it failed).
std::string Output(const std::vector<std::string>& argv) {
    uitest::Child c(argv);
    return c.Wait(10s).value_or(-1) == 0 ? c.Output() : "";
}

TEST(MicPulse, ParecRecordsThePhonesToneFromTheSource) {
    const std::string pulseaudio = Which("pulseaudio"), pactl = Which("pactl"),
                      parec = Which("parec");
    if (pulseaudio.empty() || pactl.empty() || parec.empty())
        GTEST_SKIP() << "pulseaudio, pactl or parec is not installed (scripts/bootstrap)";
    const std::string dir = uitest::MakeTempDir("pulse");
    const std::string run = dir + "/run", home = dir + "/home", socket = run + "/native";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (run + "/pulse").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    uitest::UseFreshSegment("pulse");

    uitest::Child server({pulseaudio, "-n", "--daemonize=no", "--exit-idle-time=-1",
                          "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "-L",
                          "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                          "-L", "module-null-sink sink_name=tovra_test_sink"});
    ASSERT_TRUE(uitest::Eventually(
        [&] {
            return !Output({pactl, "info"}).empty();
        },
        15s))
        << server.Output();

    ToneWriter tone;
    ASSERT_TRUE(tone.Ok());
    uitest::Child host({uitest::ToolPath("tovra-audio-host"), "--pulse"});
    ASSERT_TRUE(uitest::Eventually(
        [&] {
            return Output({pactl, "list", "sources", "short"}).find(kSource) != std::string::npos;
        },
        15s))
        << host.Output() << server.Output();
    EXPECT_NE(Output({pactl, "list", "sources"}).find("Description: Tovra Webcam Audio"),
              std::string::npos);

    const std::string raw = dir + "/recorded.raw";
    uitest::Child recorder({"/bin/sh", "-c",
                            "exec \"$0\" -d " + std::string(kSource) +
                                " --format=float32le --rate=48000 --channels=2 --raw > \"$1\"",
                            parec, raw});
    constexpr off_t kTwoSeconds = 2 * 48000 * 8;
    ASSERT_TRUE(uitest::Eventually(
        [&] {
            struct stat st {};
            return stat(raw.c_str(), &st) == 0 && st.st_size >= kTwoSeconds;
        },
        15s))
        << recorder.Output() << host.Output();
    recorder.Signal(SIGINT);
    recorder.Wait(5s);

    const std::vector<float> left = LeftOfRaw(raw);
    ASSERT_GE(left.size(), 96000u);
    // Skip the first half second: the FIFO and the server's buffers fill.
    EXPECT_GT(Rms(left, 24000, 48000), 0.05);
    EXPECT_EQ(DominantHz(left, 24000, 48000), 440.0);

    // The source goes with the host.
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(10s).value_or(-1), 0) << host.Output();
    EXPECT_EQ(Output({pactl, "list", "sources", "short"}).find(kSource), std::string::npos);
}

}  // namespace
