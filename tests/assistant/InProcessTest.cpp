// The assistant's parts that need no service: picture memory bounds, the deck's speed tables,
// the application launch and the diagnostics gate.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>

#include <defaults/UserDefaults.h>
#include <launch/OpenApplication.h>
#include <syslog/DebugLog.h>

#include "AssistantHarness.h"
#include "assistant/Deck.h"
#include "assistant/PictureBuffers.h"
#include "tests/support/TempDir.h"

namespace {

using namespace CMIO::DPA::Sample;
using namespace CMIO::DPA::Sample::Server;
using assistant_test::WaitFor;

// A 3840 x 2160 picture at two bytes per pixel: 8,294,400 pixels, so 16,588,800 bytes.
constexpr uint32_t k4K = 3840 * 2160 * 2;

TEST(PictureBuffers, WaitingPicturesStayWithinTheBudget) {
    PictureBuffers pool;
    // Limit depends only on the picture size asked for; the 4K size allows four waiting pictures.
    const size_t limit = pool.Limit(k4K);
    EXPECT_EQ(limit, 4u);  // 64 MiB of 16.6 MB pictures
    // A 1280 x 720 picture is 1,843,200 bytes and is allowed 32 waiting pictures.
    EXPECT_EQ(pool.Limit(1280 * 720 * 2), 32u);
    // Frames hold many pictures (a client that never reads): memory stays at the limit, the
    // oldest pictures give theirs up.
    std::vector<std::shared_ptr<Picture>> held;
    // Forty pictures against a limit of four. Each Acquire returns a pinned picture, and the Unpin
    // leaves it held only by its shared pointer, so the pool may take its memory back.
    for (int i = 0; i < 40; ++i) {
        auto p = pool.Acquire(k4K);
        ASSERT_TRUE(p);
        pool.Unpin(*p);
        held.push_back(p);
    }
    // All forty pictures are still alive, yet only the limit's worth of regions exists.
    EXPECT_EQ(pool.RegionCount(), limit);
    // The 36 oldest pictures gave their memory up, so Pin finds nothing and returns null; the
    // index is streamed so a failure names the picture.
    for (size_t i = 0; i + limit < held.size(); ++i)
        EXPECT_EQ(pool.Pin(*held[i]), nullptr) << i;
    // The newest four still own memory. Each Pin is matched by an Unpin so the pin counts end
    // where they started.
    for (size_t i = held.size() - limit; i < held.size(); ++i) {
        ASSERT_NE(pool.Pin(*held[i]), nullptr) << i;
        pool.Unpin(*held[i]);
    }
}

TEST(PictureBuffers, APictureBeingSentIsNeverTaken) {
    PictureBuffers pool;
    std::vector<std::shared_ptr<Picture>> sending;
    std::set<const uint8_t*> memory;
    // Every picture pinned by a sender: the pool goes beyond the budget, one picture each.
    for (int i = 0; i < 5; ++i) {
        auto p = pool.Acquire(k4K);
        ASSERT_TRUE(p);
        // Writable is used while the pin from Acquire still holds; the first byte records the
        // picture's number so a mix-up between pictures shows below.
        uint8_t* bytes = pool.Writable(*p);
        bytes[0] = uint8_t(i);
        pool.Unpin(*p);
        // This pin stays held, like a sender's, so the pool may not reclaim the picture when the
        // next Acquire needs room.
        const uint8_t* pinned = pool.Pin(*p);
        // Pinning again returns the same address, so a pinned picture's memory does not move.
        ASSERT_EQ(pinned, bytes);
        // insert fails on a duplicate address, which would mean two pictures shared one region.
        EXPECT_TRUE(memory.insert(pinned).second);
        sending.push_back(p);
    }
    // Five regions, one more than the 4K limit of four, because no pinned picture can be taken.
    EXPECT_EQ(pool.RegionCount(), 5u);
    // Each of these pins adds a second pin per picture; the pair of Unpins below releases both.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(pool.Pin(*sending[size_t(i)])[0], i);
    // Once sent and released, the memory beyond the budget goes.
    for (auto& p : sending) {
        // The first Unpin releases the pin taken here and the second the one taken in the first
        // loop, bringing each count back to zero.
        pool.Unpin(*p);
        pool.Unpin(*p);
    }
    sending.clear();
    // With nothing pinned and no holder left, the pool trims back to at most the limit.
    EXPECT_LE(pool.RegionCount(), pool.Limit(k4K));
}

TEST(PictureBuffers, ASizeChangeReleasesTheOldPictures) {
    PictureBuffers pool;
    { auto p = pool.Acquire(k4K); }
    EXPECT_EQ(pool.RegionCount(), 1u);
    // A request of another size replaces the cached 4K region rather than adding a second one, so
    // the count stays 1.
    auto small = pool.Acquire(1280 * 720 * 2);
    EXPECT_EQ(pool.RegionCount(), 1u);
    EXPECT_EQ(small->Size(), 1280u * 720 * 2);
}

TEST(Deck, SpeedTables) {
    // Worked mapping from signed speed to mode: 0 gives 2, 1 and 2 give 3, 3 and 9 give 6, -1 and
    // -2 give 4, -3 and -10 give 7.
    const std::pair<int32_t, uint32_t> modes[] = {{0, 2},  {1, 3},  {2, 3},  {3, 6},  {9, 6},
                                                  {-1, 4}, {-2, 4}, {-3, 7}, {-10, 7}};
    for (auto [speed, mode] : modes)
        EXPECT_EQ(Deck::ModeForSpeed(speed), mode) << speed;
    // Each boundary pair pins a step: below 7 gives 1, 7 to 19 gives 2, 20 to 59 gives 4, 60 to
    // 119 gives 6, 120 to 299 gives 7, 300 to 3599 gives 9, and 3600 and above give 10.
    const std::pair<double, int32_t> cue[] = {{0, 1},   {6.9, 1},  {7, 2},     {19, 2},  {20, 4},
                                              {59, 4},  {60, 6},   {119, 6},   {120, 7}, {299, 7},
                                              {300, 9}, {3599, 9}, {3600, 10}, {1e6, 10}};
    for (auto [distance, speed] : cue)
        EXPECT_EQ(Deck::CueSpeedForDistance(distance), speed) << distance;
}

TEST(Deck, PlayStepsTheTimecodeWithFrames) {
    Deck deck(kScopeInput, 1);
    // StartThreads and StopThreads are called with the same argument and bracket every use of the
    // deck.
    deck.StartThreads(7);
    deck.Play();
    for (int i = 0; i < 3; ++i) {
        deck.FrameArrived();
        // The deck's threads advance the timecode asynchronously, so each frame is followed by a
        // bounded wait for the count to reach i + 1.
        ASSERT_TRUE(WaitFor(2000, [&] { return deck.Timecode() >= i + 1; }));
    }
    deck.CueTo(1, true);
    // A frame is fed on every poll so the cue can progress; the wait ends once cueing is over and
    // the deck is back in play.
    EXPECT_TRUE(WaitFor(2000, [&] {
        deck.FrameArrived();
        return deck.Cueing() == 0 && deck.State().state == Deck::kPlay;
    }));
    deck.StopThreads(7);
}

class OpenApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TOVRA_ROOT prefixes the bundle paths OpenApplication resolves, as the expected program
        // path in the refusal test shows, so the launch finds the script under the temporary
        // directory.
        setenv("TOVRA_ROOT", dir.path().c_str(), 1);
        const std::string folder = "Applications/Some App.app/Contents/MacOS";
        std::filesystem::create_directories(dir / folder);
        // Records each argument on a line of its own.
        dir.Write(folder + "/Some App",
                  "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/args\"\n",
                  true);
        // A path relative to the temporary directory, read through dir.Read.
        args = folder + "/args";
    }
    tovra::test::TempDir dir{"launch"};
    std::string args;
};

TEST_F(OpenApplicationTest, ArgumentsTravelAsTheyAre) {
    // Arguments holding a space, a semicolon and a command substitution must reach the program
    // literally, one per argument.
    ASSERT_EQ(tovra::launch::OpenApplication("/Applications/Some App.app",
                                             {"--tray", "a b; touch pwned", "$(id)"}),
              0);
    // The first wait sees the file appear; the second allows for the script still writing it, and
    // prints the contents on failure.
    ASSERT_TRUE(WaitFor(5000, [&] { return dir.Read(args).size() > 0; }));
    ASSERT_TRUE(WaitFor(5000, [&] {
        return dir.Read(args) == "--tray\na b; touch pwned\n$(id)\n";
    })) << dir.Read(args);
    // Had a shell interpreted the arguments, the semicolon would have run touch and left a file
    // named pwned.
    EXPECT_FALSE(dir.Exists("pwned"));
}

TEST_F(OpenApplicationTest, BadBundlePathsAreRefused) {
    // A bundle that does not exist is refused with ENOENT.
    EXPECT_EQ(tovra::launch::OpenApplication("/Applications/Missing.app", {}), ENOENT);
    // Refused: a relative path, a path with "..", a path without the .app suffix, a bare ".app"
    // and the empty string; each refusal yields an empty program path.
    for (const char* path :
         {"Applications/Some App.app", "/Applications/../Applications/Some App.app",
          "/Applications/Some App", "/.app", ""})
        EXPECT_EQ(tovra::launch::ApplicationProgram(path), "") << path;
    // A trailing slash is accepted. The program is the root-prefixed bundle's Contents/MacOS entry
    // named after the bundle without ".app".
    EXPECT_EQ(tovra::launch::ApplicationProgram("/Applications/Some App.app/"),
              dir.path() + "/Applications/Some App.app/Contents/MacOS/Some App");
}

TEST(DebugLog, ThresholdFromTheCameraPreferences) {
    tovra::test::TempDir dir("cmio-prefs");
    // Points the user defaults at the temporary directory, so the test starts with no preferences.
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(tovra::syslog::ReadDebugThreshold("CMIO_DPA_Sample"), 0);
    // The test stores preferences through the domain from kDebugDomain and reads them back through
    // ReadDebugThreshold.
    auto prefs = defaults::UserDefaults::ForDomain(tovra::syslog::kDebugDomain);
    ASSERT_TRUE(prefs);
    prefs->SetString("CMIO_DPA_Sample.Debug", "4");
    // Each change is synchronized before the next read so the stored domain holds it.
    ASSERT_TRUE(prefs->Synchronize());
    EXPECT_EQ(tovra::syslog::ReadDebugThreshold("CMIO_DPA_Sample"), 0);  // "Debug" not true
    prefs->SetBool("Debug", true);
    ASSERT_TRUE(prefs->Synchronize());
    EXPECT_EQ(tovra::syslog::ReadDebugThreshold("CMIO_DPA_Sample"), 4);
    prefs->SetString("CMIO_DPA_Sample.Debug", "-1");
    ASSERT_TRUE(prefs->Synchronize());
    // Negative thresholds are kept as they are.
    EXPECT_EQ(tovra::syslog::ReadDebugThreshold("CMIO_DPA_Sample"), -1);
    prefs->SetString("CMIO_DPA_Sample.Debug", "4x");
    ASSERT_TRUE(prefs->Synchronize());
    // A value that is not wholly a number, such as "4x", gives 0.
    EXPECT_EQ(tovra::syslog::ReadDebugThreshold("CMIO_DPA_Sample"), 0);
}

}  // namespace
