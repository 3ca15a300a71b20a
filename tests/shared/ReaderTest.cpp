// The assistant's side of the segment (reader build): what its attach seeds, what it leaves
// alone, and what its detach stores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "SegmentTestEnv.h"
#include "defaults/UserDefaults.h"
#include "shared/CSharedMem.h"
#include "shared/SegmentMapping.h"
#include "shared/SlotSignal.h"

using namespace CamSharedMem;
using segtest::Errors;

namespace {

// The base fixture gives each test its own segment name and an empty configuration directory, so
// no stored defaults exist until a test writes them.
class Reader : public segtest::SegmentTest {
protected:
    // EXPECT rather than ASSERT: a failed Initialize is reported, and the object is still handed
    // back to the test.
    std::unique_ptr<CSharedMem> Attach() {
        auto mem = std::make_unique<CSharedMem>(0);
        EXPECT_TRUE(mem->Initialize());
        return mem;
    }
    // Reads back the user defaults that a reader's detach stores under the test's configuration
    // directory.
    static std::unique_ptr<defaults::UserDefaults> Stored() {
        return defaults::UserDefaults::Standard();
    }
};

}  // namespace

TEST_F(Reader, FirstAttachWithoutDefaultsOffers720pAndLeavesTheFlags) {
    auto mem = Attach();
    Segment& s = *mem->GetSegment();
    EXPECT_EQ(s.attachCount, 1);
    EXPECT_EQ(s.appRunning, 0);
    EXPECT_FALSE(mem->IsAppRunning());
    ASSERT_EQ(s.formatCount, 1u);
    EXPECT_EQ(s.formats[0].width, 1280);
    EXPECT_EQ(s.formats[0].height, 720);
    EXPECT_EQ(s.formats[0].frameRate, 30.0f);
    EXPECT_EQ(s.formats[0].pixelFormat, 1);
    EXPECT_EQ(memcmp(&s.currentFormat, &s.formats[0], sizeof(VideoFormat)), 0);
}

TEST_F(Reader, AttachLeavesTheApplicationsStateAlone) {
    SegmentMapping app;
    // Stands in for the application: its mapping counts as one attacher, so the reader's attach
    // brings the count to 2 and its detach brings it back to 1.
    ASSERT_TRUE(app.Attach(name, true));
    app.Get()->appRunning = 1;
    app.Get()->mobileConnected = 1;
    app.Get()->formatCount = 1;
    app.Get()->formats[0] = {1920, 1080, 30.0f, 1};
    app.Get()->currentFormat = {640, 480, 30.0f, 1};
    auto mem = Attach();
    EXPECT_EQ(app.Get()->attachCount, 2);
    EXPECT_TRUE(mem->IsAppRunning());
    EXPECT_EQ(app.Get()->mobileConnected, 1);
    EXPECT_EQ(mem->GetVideoFormat(0)->width, 1920);
    EXPECT_EQ(mem->GetCurrentVideoFormat().width, 640);
    mem.reset();
    EXPECT_EQ(app.Get()->attachCount, 1);
    EXPECT_EQ(app.Get()->appRunning, 1);
}

TEST_F(Reader, SetVideoFormatsDoesNothing) {
    auto mem = Attach();
    VideoFormat list[] = {{640, 480, 30.0f, 1}};
    // The reader build ignores the list, so the table keeps its seeded 1280 x 720 entry and a
    // count of 1.
    mem->SetVideoFormats(list);
    EXPECT_EQ(mem->GetVideoFormat(0)->width, 1280);
    EXPECT_EQ(mem->GetSegment()->formatCount, 1u);
}

TEST_F(Reader, ClientChoiceBecomesTheCurrentFormat) {
    auto mem = Attach();
    // Only width and height are passed; the frame rate of 30 and the code of 1 checked below come
    // from the call itself.
    mem->SetCurrentVideoFormat(1920, 1080);
    VideoFormat f = mem->GetCurrentVideoFormat();
    EXPECT_EQ(f.width, 1920);
    EXPECT_EQ(f.height, 1080);
    EXPECT_EQ(f.frameRate, 30.0f);
    EXPECT_EQ(f.pixelFormat, 1);
}

TEST_F(Reader, DetachStoresTheTableInItsOwnDefaults) {
    auto mem = Attach();
    Segment& s = *mem->GetSegment();
    s.formats[0] = {1920, 1080, 30.0f, 1};
    s.formats[1] = {1280, 1024, 30.0f, 1};
    // Only sizes are stored, as one Boolean per size key. Here 1920 x 1080 and 640 x 480 are
    // stored true, 1280 x 720 and 3840 x 2160 are stored false, and no key is checked for 1280 x
    // 1024.
    s.formats[2] = {640, 480, 15.0f, 0};  // frame rate and code are not looked at
    s.formatCount = 3;
    mem.reset();
    auto stored = Stored();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->BoolForKey("Image1920x1080"));
    EXPECT_TRUE(stored->BoolForKey("Image640x480"));
    EXPECT_FALSE(stored->BoolForKey("Image1280x720"));
    EXPECT_FALSE(stored->BoolForKey("Image3840x2160"));
    EXPECT_TRUE(stored->HasKey("Image3840x2160"));

    // The last detach removed the segment, so this attach seeds a new one: the two sizes stored
    // true, smallest width first, with the first of them as the current format.
    auto again = Attach();  // a new segment: the table comes from the stored defaults
    ASSERT_EQ(again->GetSegment()->formatCount, 2u);
    EXPECT_EQ(again->GetVideoFormat(0)->width, 640);
    EXPECT_EQ(again->GetVideoFormat(1)->width, 1920);
    EXPECT_EQ(again->GetCurrentVideoFormat().width, 640);
}

TEST_F(Reader, ErrorTextCarriesTheReadersPrefix) {
    auto mem = Attach();
    // The prefix is added even to a text that already starts with it.
    mem->SetModuleErrorDesc("mc:171");
    EXPECT_STREQ(mem->GetSegment()->moduleError, "mc:mc:171");
}

TEST_F(Reader, PicturesWaitingAreSeen) {
    auto mem = Attach();
    EXPECT_FALSE(mem->VideoBufferAvailable());
    // Slot 1 is used rather than slot 0, so the check reaches beyond the first slot.
    StoreState(mem->GetSegment()->pictures[1], kSlotFull);
    EXPECT_TRUE(mem->VideoBufferAvailable());
}

namespace {

// Fills slot 1 after a short delay on another thread, waking its waiters or (as a writer of an
// older build does) not.
class LatePicture {
public:
    // The thread sleeps 20 ms so the waiter is already waiting. It stores the full state before
    // waking, so a woken waiter finds the slot full.
    LatePicture(Segment& s, bool wake)
        : mThread([&s, wake] {
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              StoreState(s.pictures[1], kSlotFull);
              if (wake) WakeSlotWaiters(s.pictures[1].state);
          }) {}
    ~LatePicture() { mThread.join(); }

private:
    std::thread mThread;
};

// Runs WAIT and says whether it returned well before LIMIT (generous: only a missed wake-up
// takes the whole limit).
template <class Wait>
bool ReturnsEarly(Wait wait, std::chrono::seconds limit, bool& result) {
    // With a 10 s limit, a picture that arrives after 20 ms returns well under the 5 s cut-off;
    // only a missed wake-up reaches it.
    const auto t0 = std::chrono::steady_clock::now();
    result = wait();
    return std::chrono::steady_clock::now() - t0 < limit / 2;
}

}  // namespace

TEST_F(Reader, TheWaitForAPictureSleepsOnAWakingWriterAndStillSeesASilentOne) {
    using std::chrono::milliseconds;
    auto mem = Attach();
    Segment& s = *mem->GetSegment();
    const auto limit = std::chrono::seconds(10);
    bool found = false;
    {
        LatePicture picture(s, true);
        EXPECT_TRUE(
            ReturnsEarly([&] { return mem->AwaitVideoBuffer(limit, limit); }, limit, found));
        EXPECT_TRUE(found);
    }
    // Each case first empties slot 1 again; otherwise the next wait would return at once on the
    // earlier picture.
    StoreState(s.pictures[1], kSlotEmpty);
    {  // the writer changed to one that does not wake: seen once the wait runs out
        LatePicture picture(s, false);
        // Limit 300 ms and look 10 ms: the picture lands at 20 ms without a wake, and the call
        // still reports true.
        EXPECT_TRUE(mem->AwaitVideoBuffer(milliseconds(300), milliseconds(10)));
    }
    StoreState(s.pictures[1], kSlotEmpty);
    {  // and from then on looked for every LOOK
        LatePicture picture(s, false);
        EXPECT_TRUE(ReturnsEarly([&] { return mem->AwaitVideoBuffer(limit, milliseconds(10)); },
                                 limit, found));
        EXPECT_TRUE(found);
    }
    StoreState(s.pictures[1], kSlotEmpty);
    // With no picture coming, the wait ends false once its 30 ms run out.
    EXPECT_FALSE(mem->AwaitVideoBuffer(milliseconds(30), milliseconds(10)));
}

TEST_F(Reader, TheWaitForAPictureEndsWhenItsStopWordIsWoken) {
    auto mem = Attach();
    std::atomic<int32_t> stop{0};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = 1;
        WakeStopWaiter(stop);
    });
    const auto limit = std::chrono::seconds(10);
    // Starts true so the check below shows that the wait itself returned false.
    bool found = true;
    EXPECT_TRUE(
        ReturnsEarly([&] { return mem->AwaitVideoBuffer(limit, limit, &stop); }, limit, found));
    EXPECT_FALSE(found);
    stopper.join();
}

TEST_F(Reader, ForeignVersionFailsCleanly) {
    // A full-size segment with version 7: the attach refuses it, leaves no segment pointer and
    // reports mc:171 once.
    ASSERT_TRUE(segtest::MakeForeignSegment(name, kSegmentSize, 7));
    CSharedMem mem(0);
    EXPECT_FALSE(mem.Initialize());
    EXPECT_EQ(mem.GetSegment(), nullptr);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0], "mc:171");
}

TEST_F(Reader, FailedAttachLeavesAHarmlessReader) {
    ASSERT_TRUE(segtest::MakeForeignSegment(name, 4096, 6));
    // A live process keeps the 4096-byte object open while the reader tries to attach.
    segtest::ForeignHolder holder(name);
    ASSERT_TRUE(holder.ok());
    CSharedMem mem(0);
    EXPECT_FALSE(mem.Initialize());
    EXPECT_FALSE(mem.VideoBufferAvailable());
    EXPECT_FALSE(mem.IsAppRunning());
    unsigned char buf[16] = {};
    EXPECT_FALSE(mem.FillVideoBuffer(buf, sizeof buf, nullptr));
    mem.SetCurrentVideoFormat(1920, 1080);
    mem.SetModuleErrorDesc("mc:1");
    EXPECT_EQ(mem.GetCurrentVideoFormat().width, 0);
}

TEST_F(Reader, InitializeTwiceAttachesOnce) {
    auto mem = Attach();
    // A second Initialize leaves the count at 1, and the single detach then removes the name.
    EXPECT_TRUE(mem->Initialize());
    EXPECT_EQ(mem->GetSegment()->attachCount, 1);
    mem.reset();
    EXPECT_FALSE(NameExists());
}
