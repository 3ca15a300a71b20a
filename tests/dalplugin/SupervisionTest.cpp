// The assistant killed while two camera-using programs stream: each program's plug-in sees the
// death, removes the device, starts the assistant again and the program starts the new device;
// five deaths within the minute are answered, the sixth is not. Then many start/stop cycles.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <defaults/UserDefaults.h>

#include "tests/ui/Child.h"
#include "tests/ui/TestEnv.h"

using namespace std::chrono_literals;

namespace {

// The pid of the assistant serving this test's private runtime folder; -1 when none runs.
pid_t OurAssistant() {
    const std::string mine = std::string("XDG_RUNTIME_DIR=") + std::getenv("XDG_RUNTIME_DIR");
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        if (!std::getline(comm, command) || command != "TovraAssistant") continue;
        std::ifstream env(entry.path() / "environ");
        std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        if (all.find(mine + '\0') != std::string::npos) {
            std::ifstream stat(entry.path() / "stat");
            std::string s;
            std::getline(stat, s);
            if (s.find(") Z") == std::string::npos) return pid_t(std::stoi(name));
        }
    }
    return -1;
}

long Number(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\": ";
    auto at = json.rfind(k);
    return at == std::string::npos ? 1L << 30 : std::stol(json.substr(at + k.size()));
}

std::vector<std::string> Client(const char* mode, const char* count) {
    return {uitest::ToolPath("dalplugin-supervised-client"), mode, count};
}

bool SaysRound(uitest::Child& c, int round) {
    return c.Output().find("{\"round\": " + std::to_string(round) + ",") != std::string::npos;
}

class Supervision : public ::testing::Test {
protected:
    void SetUp() override {
        if (!uitest::InPrivateNetworkNamespace()) GTEST_SKIP() << "needs a network namespace";
        ASSERT_TRUE(uitest::AddListeningInterface());
        uitest::PrivateHome();
        segment_ = uitest::UseFreshSegment("supervision");
        // The plug-in's diagnostic lines tell when it gives up.
        auto debug = defaults::UserDefaults::ForDomain("com.apple.cmio");
        ASSERT_NE(debug, nullptr);
        debug->SetBool("Debug", true);
        debug->SetString("CMIO_DAL_PlugIn_Sample.Debug", "1");
        ASSERT_TRUE(debug->Synchronize());
        app_ = std::make_unique<uitest::Child>(
            std::vector<std::string>{uitest::StagedApp(), "--tray"});
        uitest::SegmentPeek seg(segment_);
        ASSERT_TRUE(uitest::Eventually([&] { return seg.Open() && seg->appRunning == 1; }, 15s))
            << app_->Output();
    }
    void TearDown() override {
        if (!app_) return;
        uitest::Child quit({uitest::StagedApp(), "--quit"});
        quit.Wait(10s);
        app_->Wait(15s);
        if (pid_t a = OurAssistant(); a > 0) kill(a, SIGKILL);
    }

    std::string segment_;
    std::unique_ptr<uitest::Child> app_;
};

TEST_F(Supervision, FiveDeathsAreAnsweredTheSixthIsNot) {
    uitest::Child a(Client("--rounds", "6"));
    uitest::Child b(Client("--rounds", "6"));
    for (int death = 1; death <= 6; ++death) {
        ASSERT_TRUE(uitest::Eventually(
            [&] { return SaysRound(a, death - 1) && SaysRound(b, death - 1); }, 30s))
            << a.Output() << b.Output();
        pid_t assistant = -1;
        ASSERT_TRUE(uitest::Eventually([&] { return (assistant = OurAssistant()) > 0; }, 10s))
            << "death " << death << "\n"
            << a.Output() << b.Output();
        kill(assistant, SIGKILL);
    }
    // Both programs followed the camera through five respawns and ended well.
    EXPECT_EQ(a.Wait(30s).value_or(-1), 0) << a.Output();
    EXPECT_EQ(b.Wait(30s).value_or(-1), 0) << b.Output();
    for (uitest::Child* c : {&a, &b}) {
        EXPECT_NE(c->Output().find("respawning it"), std::string::npos) << c->Output();
        EXPECT_NE(c->Output().find("not respawning since it has crashed to much"),
                  std::string::npos)
            << c->Output();
    }
}

TEST_F(Supervision, ManyStartStopCyclesEndCleanly) {
    uitest::Child c(Client("--cycles", "100"));
    EXPECT_EQ(c.Wait(60s).value_or(-1), 0) << c.Output();
    EXPECT_NE(c.Output().find("{\"cycles\": 100,"), std::string::npos) << c.Output();
    // Nothing grows with the cycles (a little slack for the allocator's own arenas).
    EXPECT_LE(Number(c.Output(), "descriptors_added"), 0) << c.Output();
    EXPECT_LE(Number(c.Output(), "mappings_added"), 2) << c.Output();
}

}  // namespace
