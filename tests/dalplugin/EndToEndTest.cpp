// The virtual camera end to end with real processes: the simulated phone -> the staged
// application in tray mode -> the assistant, started on demand -> the plug-in in camera clients.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/ui/Child.h"
#include "tests/ui/TestEnv.h"

using namespace std::chrono_literals;

namespace {

std::string Field(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\": ";
    auto at = json.rfind(k);
    if (at == std::string::npos) return {};
    auto end = json.find_first_of(",}", at + k.size());
    return json.substr(at + k.size(), end - at - k.size());
}

long Number(const std::string& json, const std::string& key) {
    const std::string v = Field(json, key);
    return v.empty() || v == "null" ? -1 : std::stol(v);
}

double Real(const std::string& json, const std::string& key) {
    const std::string v = Field(json, key);
    return v.empty() || v == "null" ? -1 : std::stod(v);
}

std::vector<std::string> Client(std::initializer_list<std::string> args) {
    std::vector<std::string> argv{uitest::ToolPath("tovra-camera-client")};
    argv.insert(argv.end(), args);
    return argv;
}

TEST(CameraEndToEnd, TwoClientsSeeThePhoneAndOneChangesTheSize) {
    if (!uitest::InPrivateNetworkNamespace()) GTEST_SKIP() << "needs a network namespace";
    ASSERT_TRUE(uitest::AddListeningInterface());
    uitest::PrivateHome();
    const std::string segment = uitest::UseFreshSegment("camera");

    uitest::Child app({uitest::StagedApp(), "--tray"});
    uitest::SegmentPeek seg(segment);
    ASSERT_TRUE(uitest::Eventually([&] { return seg.Open() && seg->appRunning == 1; }, 15s))
        << app.Output();
    uitest::Child phone({uitest::ToolPath("tovra-phone"), "--announce-to", "127.0.0.1",
                         "--announce-interval", "0.2", "--sizes", "1280x720,1920x1080",
                         "--no-audio", "--verbose", "--name", "Camera Phone"});
    ASSERT_TRUE(uitest::Eventually([&] { return seg->mobileConnected == 1; }, 20s))
        << app.Output() << phone.Output();

    // A stalled client first: it holds its queue full and must not slow anybody down.
    uitest::Child stalled(Client({"--size", "1280x720", "--stall", "--seconds", "7"}));
    uitest::Child watcher(Client({"--size", "1280x720", "--seconds", "6"}));
    // The second client joins while the watcher streams (it must still be running after the
    // pause) and asks for the large size.
    ASSERT_FALSE(uitest::Eventually([&] { return !watcher.Running(); }, 1500ms))
        << watcher.Output();
    uitest::Child chooser(Client({"--size", "1920x1080", "--seconds", "3"}));

    ASSERT_EQ(chooser.Wait(30s).value_or(-1), 0) << chooser.Output();
    ASSERT_EQ(watcher.Wait(30s).value_or(-1), 0) << watcher.Output();
    EXPECT_EQ(stalled.Wait(30s).value_or(-1), 0) << stalled.Output();
    const std::string w = watcher.Output();
    const std::string c = chooser.Output();

    // The phone's pictures, stamped and in order, in both clients.
    for (const std::string& out : {w, c}) {
        EXPECT_GT(Number(out, "stamped"), 10) << out;
        EXPECT_LT(Number(out, "first_stamp"), Number(out, "last_stamp")) << out;
        EXPECT_EQ(Number(out, "sequence_gaps"), 0) << out;
    }
    // The stalled client slows nobody: the watcher keeps the pace of the client that has the
    // camera to itself for a shorter time (a ratio, so that a slow machine slows both alike).
    EXPECT_GT(Real(w, "fps"), 0.5 * Real(c, "fps")) << w << c;
    EXPECT_NE(c.find("\"1920x1080\""), std::string::npos) << c;
    // The watcher saw the format change, marked as such.
    EXPECT_NE(w.find("\"1920x1080\""), std::string::npos) << w;
    EXPECT_NE(Number(w, "discontinuity_flags") & 8192, 0) << w;
    EXPECT_NE(phone.Output().find("video size 1920x1080 requested"), std::string::npos)
        << phone.Output();

    phone.Signal(SIGTERM);
    phone.Wait(10s);
    uitest::Child quit({uitest::StagedApp(), "--quit"});
    quit.Wait(10s);
    app.Wait(15s);
}

}  // namespace
