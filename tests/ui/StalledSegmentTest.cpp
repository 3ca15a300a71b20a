// The staged application with another process misbehaving on the segment's mutex: one that
// holds it and is stopped, and bytes no attacher writes over it. The application keeps
// publishing pictures, notices the phone leaving, ends on SIGTERM and logs the trouble once.
#include <gtest/gtest.h>

#include <QSettings>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "Child.h"
#include "TestEnv.h"
#include "shared/CSharedMem.h"
#include "tests/shared/SegmentTestEnv.h"

using namespace std::chrono_literals;
using uitest::Eventually;

namespace {

// Opens the named segment read-write and overwrites each byte of its mutex area with output from a
// Mersenne Twister seeded with 99, so every run writes the same bytes. It returns false if the
// segment cannot be opened or mapped, and leaves every other field as it was. The descriptor is
// closed right after mmap because the mapping stays valid without it.
bool Scribble(const std::string& name) {
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) return false;
    void* p = mmap(nullptr, CamSharedMem::kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    auto* seg = static_cast<CamSharedMem::Segment*>(p);
    std::mt19937 random(99);
    for (uint8_t& b : seg->mutexArea)
        b = static_cast<uint8_t>(random());
    munmap(p, CamSharedMem::kSegmentSize);
    return true;
}

// Pictures from the phone (they carry a frame time) taken as the camera assistant would.
int PhonePictures(CSharedMem& reader, std::chrono::milliseconds time) {
    // Counts only reads that succeed and carry a non-negative frame time. A failed or stampless
    // read waits 10 ms before the next try, while a counted picture loops at once. The buffer is
    // resized on every pass to the current format's width × |height| × 2 bytes, for example 614400
    // bytes for 640x480.
    int pictures = 0;
    std::vector<unsigned char> buffer;
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        const CamSharedMem::VideoFormat f = reader.GetCurrentVideoFormat();
        buffer.resize(size_t(f.width) * size_t(std::abs(f.height)) * 2);
        float stamp = -1.0f;
        if (reader.FillVideoBuffer(buffer.data(), unsigned(buffer.size()), &stamp) && stamp >= 0)
            ++pictures;
        else
            std::this_thread::sleep_for(10ms);
    }
    return pictures;
}

// One case of the test: `what` labels the failure messages, `stopHolder` chooses between a stopped
// process holding the mutex and scribbled lock bytes, and `logged` is the value expected under
// "erd" in the settings after the application ends.
struct Trouble {
    const char* what;
    bool stopHolder;
    const char* logged;
};

class StalledSegment : public ::testing::TestWithParam<Trouble> {};

}  // namespace

TEST_P(StalledSegment, PicturesFlowThePhoneLeavesAndSigtermEnds) {
    const Trouble& t = GetParam();
    if (!uitest::InPrivateNetworkNamespace()) GTEST_SKIP() << "needs a network namespace";
    ASSERT_TRUE(uitest::AddListeningInterface());
    uitest::PrivateHome();
    // The two cases use different labels, so each gets its own segment name.
    const std::string segment = uitest::UseFreshSegment(t.stopHolder ? "stop" : "junk");
    QSettings("Tovra", "webcam").clear();
    QSettings("Tovra", "webcam").sync();

    auto phone = std::make_unique<uitest::Child>(std::vector<std::string>{
        uitest::ToolPath("tovra-phone"), "--announce-to", "127.0.0.1", "--announce-interval", "0.2",
        "--sizes", "640x480", "--name", "Stalled"});
    uitest::Child app({uitest::StagedApp(), "--tray"});
    uitest::SegmentPeek seg(segment);
    ASSERT_TRUE(Eventually([&] { return seg.Open() && seg->appRunning == 1; }, 15s))
        << app.Output();
    CSharedMem reader(0);
    ASSERT_TRUE(reader.Initialize());
    // Connection and audio must both be under way before the trouble begins, so the checks that
    // follow measure the running application and not its startup.
    ASSERT_TRUE(Eventually([&] { return seg->mobileConnected == 1 && seg->audioBytes > 0; }, 20s))
        << app.Output() << phone->Output();

    // The holder lives until the end of the test, so the mutex stays held through the picture
    // count, the phone's departure and the application's SIGTERM.
    std::unique_ptr<segtest::StoppedHolder> holder;
    if (t.stopHolder) {
        holder = std::make_unique<segtest::StoppedHolder>(segment);
        ASSERT_TRUE(holder->ok());
    } else {
        ASSERT_TRUE(Scribble(segment));
    }
    EXPECT_GE(PhonePictures(reader, 2s), 5) << t.what << ": pictures stopped";

    phone->Signal(SIGTERM);
    EXPECT_EQ(phone->Wait(10s).value_or(-1), 0);
    EXPECT_TRUE(Eventually([&] { return seg->mobileConnected == 0; }, 10s))
        << t.what << ": still shown as connected";
    // The trouble is still in place here, so ending must not depend on taking the mutex normally.
    app.Signal(SIGTERM);
    EXPECT_EQ(app.Wait(15s).value_or(-1), 0) << t.what << ": SIGTERM did not end it";
    // Read only after the application has exited, so the entry it logs on the way out is already
    // written.
    EXPECT_EQ(QSettings("Tovra", "webcam").value("erd").toString(), t.logged) << t.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledSegment,
                         ::testing::Values(Trouble{"stopped holder", true, "q:mc:142"},
                                           Trouble{"garbage lock", false, "q:mc:141"}));
