// The whole microphone path with real processes: the simulated phone's 440 Hz tone -> the
// staged application in tray mode -> the segment -> TovraMic.so in the audio host -> WAV. While
// no phone is connected the microphone is silent.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "Tone.h"
#include "tests/ui/Child.h"
#include "tests/ui/TestEnv.h"

using namespace std::chrono_literals;
using namespace mictest;

namespace {

// Records `seconds` of the microphone into a WAV file and returns its left channel.
std::vector<float> Record(const std::string& path, const char* seconds) {
    uitest::Child host(
        {uitest::ToolPath("tovra-audio-host"), "--out", path, "--seconds", seconds, "--verbose"});
    EXPECT_EQ(host.Wait(30s).value_or(-1), 0) << host.Output();
    return ReadWavLeft(path);
}

TEST(MicEndToEnd, PhoneToneReachesTheMicrophoneAndSilenceWithoutAPhone) {
    if (!uitest::InPrivateNetworkNamespace()) GTEST_SKIP() << "needs a network namespace";
    ASSERT_TRUE(uitest::AddListeningInterface());
    const std::string home = uitest::PrivateHome();
    const std::string segment = uitest::UseFreshSegment("mic");

    uitest::Child app({uitest::StagedApp(), "--tray"});
    uitest::SegmentPeek seg(segment);
    ASSERT_TRUE(uitest::Eventually([&] { return seg.Open() && seg->appRunning == 1; }, 15s))
        << app.Output();

    // No phone yet: silence, whole.
    const std::vector<float> quiet = Record(home + "/quiet.wav", "1");
    ASSERT_EQ(quiet.size(), 48000u);
    EXPECT_EQ(Peak(quiet), 0.0f);

    uitest::Child phone({uitest::ToolPath("tovra-phone"), "--announce-to", "127.0.0.1",
                         "--announce-interval", "0.2", "--sizes", "640x480", "--name",
                         "Mic Phone"});
    ASSERT_TRUE(uitest::Eventually([&] { return seg->mobileConnected == 1; }, 20s))
        << app.Output() << phone.Output();

    const std::vector<float> tone = Record(home + "/tone.wav", "3");
    ASSERT_EQ(tone.size(), 3u * 48000u);
    // The last two seconds: the FIFO has filled by then.
    EXPECT_GT(Rms(tone, 48000, 96000), 0.05);
    EXPECT_EQ(DominantHz(tone, 48000, 96000), 440.0);

    phone.Signal(SIGTERM);
    EXPECT_EQ(phone.Wait(10s).value_or(-1), 0);
    uitest::Child quit({uitest::StagedApp(), "--quit"});
    EXPECT_EQ(quit.Wait(10s).value_or(-1), 0);
    EXPECT_EQ(app.Wait(15s).value_or(-1), 0) << app.Output();
}

// Another process scribbles on the segment while the phone streams: a thread id that names no
// thread into the mutex's lock word, or the connected flag cleared. Neither silences the
// microphone for longer than a moment: the tone comes back while the phone goes on streaming.
TEST(MicEndToEnd, ScribblingOnTheSegmentSilencesTheMicrophoneOnlyBriefly) {
    if (!uitest::InPrivateNetworkNamespace()) GTEST_SKIP() << "needs a network namespace";
    ASSERT_TRUE(uitest::AddListeningInterface());
    const std::string home = uitest::PrivateHome();
    const std::string segment = uitest::UseFreshSegment("mic-scribble");
    uitest::Child app({uitest::StagedApp(), "--tray"});
    uitest::SegmentPeek seg(segment);
    ASSERT_TRUE(uitest::Eventually([&] { return seg.Open() && seg->appRunning == 1; }, 15s))
        << app.Output();
    uitest::Child phone({uitest::ToolPath("tovra-phone"), "--announce-to", "127.0.0.1",
                         "--announce-interval", "0.2", "--sizes", "640x480", "--name",
                         "Scribbled Phone"});
    ASSERT_TRUE(uitest::Eventually([&] { return seg->mobileConnected == 1; }, 20s))
        << app.Output() << phone.Output();

    struct Scribble {
        const char* what;
        std::function<void(CamSharedMem::Segment&)> change;
    };
    const Scribble scribbles[] = {
        {"ghost_lock_holder",
         [](CamSharedMem::Segment& s) {
             __atomic_store_n(reinterpret_cast<int*>(&s.mutex), 0x3FFFFFF0, __ATOMIC_RELAXED);
         }},
        {"connected_flag_cleared",
         [](CamSharedMem::Segment& s) {
             __atomic_store_n(&s.mobileConnected, 0, __ATOMIC_RELAXED);
         }},
    };
    for (const Scribble& scribble : scribbles) {
        ASSERT_TRUE(seg.Scribble(scribble.change)) << scribble.what;
        const std::vector<float> tone = Record(home + "/" + scribble.what + ".wav", "3");
        ASSERT_EQ(tone.size(), 3u * 48000u) << scribble.what;
        EXPECT_GT(Rms(tone, 48000, 96000), 0.05) << scribble.what;
        EXPECT_EQ(DominantHz(tone, 48000, 96000), 440.0) << scribble.what;
    }

    phone.Signal(SIGTERM);
    EXPECT_EQ(phone.Wait(10s).value_or(-1), 0);
    uitest::Child quit({uitest::StagedApp(), "--quit"});
    EXPECT_EQ(quit.Wait(10s).value_or(-1), 0);
    EXPECT_EQ(app.Wait(15s).value_or(-1), 0) << app.Output();
}

}  // namespace
