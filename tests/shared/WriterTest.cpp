// The application's side of the segment: attach and detach, stored formats, the format table,
// picture slots, the audio FIFO, the flags and the error mailbox.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "SegmentTestEnv.h"
#include "defaults/UserDefaults.h"
#include "shared/CSharedMem.h"
#include "shared/SegmentLock.h"
#include "shared/SegmentMapping.h"

using namespace CamSharedMem;
using segtest::Errors;
using segtest::Gate;
using segtest::InChild;
using segtest::RawView;

namespace {

class Writer : public segtest::SegmentTest {
protected:
    // Creates the application-side object with argument 0 and maps the segment. A failed
    // Initialize is recorded as a test failure, but the object is still returned so the test can
    // go on inspecting it.
    std::unique_ptr<CSharedMem> Attach() {
        auto mem = std::make_unique<CSharedMem>(0);
        EXPECT_TRUE(mem->Initialize());
        return mem;
    }
    // Writes boolean keys into the Standard store (this test program's domain) and synchronizes
    // them, so a later Initialize finds them as if an earlier run had saved them.
    static void StoreDefaults(std::initializer_list<std::pair<const char*, bool>> keys) {
        auto store = defaults::UserDefaults::Standard();
        ASSERT_TRUE(store);
        for (auto [key, value] : keys)
            store->SetBool(key, value);
        ASSERT_TRUE(store->Synchronize());
    }
    // A null store reads as false, the same as a missing or false key.
    static bool StoredDefault(const char* key) {
        auto store = defaults::UserDefaults::Standard();
        return store && store->BoolForKey(key);
    }
};

// Every format the tests expect carries 30 fps and pixel format 1, even where other values were
// passed in (see the SetVideoFormats tests), so only the size varies.
void ExpectFormat(const VideoFormat& f, int32_t w, int32_t h) {
    EXPECT_EQ(f.width, w);
    EXPECT_EQ(f.height, h);
    EXPECT_EQ(f.frameRate, 30.0f);
    EXPECT_EQ(f.pixelFormat, 1);
}

// Sample index i sits at byte offset 4*i, because each FIFO entry is a 4-byte float; memcpy avoids
// an unaligned or type-punned load.
float Sample(const Segment& s, unsigned i) {
    float v;
    memcpy(&v, reinterpret_cast<const uint8_t*>(s.audioSamples) + 4 * i, 4);
    return v;
}

}  // namespace

// With no stored defaults, the first attach is expected to publish layout version 6, count itself
// as the only attachment, set appRunning, clear mobileConnected, and offer just 1280x720, which
// also becomes the current format. Index 1 lies past the table and gives null.
TEST_F(Writer, FirstAttachWithoutDefaultsOffers720p) {
    auto mem = Attach();
    Segment& s = *mem->GetSegment();
    EXPECT_EQ(s.version, 6);
    EXPECT_EQ(s.attachCount, 1);
    EXPECT_EQ(s.appRunning, 1);
    EXPECT_EQ(s.mobileConnected, 0);
    ASSERT_EQ(s.formatCount, 1u);
    ExpectFormat(s.formats[0], 1280, 720);
    ExpectFormat(mem->GetCurrentVideoFormat(), 1280, 720);
    EXPECT_EQ(mem->GetVideoFormat(1), nullptr);
    EXPECT_TRUE(Errors().empty());
}

// The stored keys choose the formats: the two true keys appear in ascending size, the false
// 1280x720 is left out, and the smallest size becomes current.
TEST_F(Writer, StoredDefaultsFillTheTableInSizeOrder) {
    StoreDefaults({{"Image1920x1080", true}, {"Image640x480", true}, {"Image1280x720", false}});
    auto mem = Attach();
    ASSERT_EQ(mem->GetSegment()->formatCount, 2u);
    ExpectFormat(*mem->GetVideoFormat(0), 640, 480);
    ExpectFormat(*mem->GetVideoFormat(1), 1920, 1080);
    EXPECT_EQ(mem->GetVideoFormat(2), nullptr);
    ExpectFormat(mem->GetCurrentVideoFormat(), 640, 480);
}

// Destroying the only attachment is expected to remove the segment's name.
TEST_F(Writer, LastDetachRemovesTheName) {
    Attach().reset();
    EXPECT_FALSE(NameExists());
}

// Parent and child attach together (attachCount 2). When the parent leaves, the name must still
// exist for the child, and the child's own detach, now the last one, removes it. The gates order
// these steps across the fork, and the child reports through its exit code because gtest checks
// run in a forked child do not reach the parent.
TEST_F(Writer, TwoProcessesShareAndTheLastDetachRemovesTheName) {
    auto mem = Attach();
    Gate attached, parentGone;
    pid_t pid = fork();
    if (pid == 0) {
        SegmentMapping other;
        bool ok = other.Attach(name, true);
        attached.Open();
        parentGone.Wait();
        bool stillNamed = NameExists();
        other.Detach();
        _exit(ok && stillNamed && !NameExists() ? 0 : 1);
    }
    ASSERT_TRUE(attached.Wait());
    EXPECT_EQ(mem->GetSegment()->attachCount, 2);
    mem.reset();
    parentGone.Open();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(NameExists());
}

TEST_F(Writer, ApplicationThatDiedIsCountedOutByTheNextOne) {
    SegmentMapping assistant;  // stays attached throughout, as the assistant would
    ASSERT_TRUE(assistant.Attach(name, true));
    int died = InChild([] {
        CSharedMem mem(0);
        if (!mem.Initialize()) return 1;
        _exit(0);  // ends without detaching
    });
    // The first application's process has exited without detaching, so its attachment and its
    // running flag are still counted in the segment.
    ASSERT_EQ(died, 0);
    EXPECT_EQ(assistant.Get()->attachCount, 2);
    EXPECT_EQ(assistant.Get()->appRunning, 1);

    // The next application's attach is expected to count the dead one out, so the count stays at 2
    // instead of rising to 3. Its detach then leaves 1 and clears appRunning, and the name stays
    // while the assistant remains attached.
    auto mem = Attach();
    EXPECT_EQ(assistant.Get()->attachCount, 2);
    mem.reset();
    EXPECT_EQ(assistant.Get()->attachCount, 1);
    EXPECT_EQ(assistant.Get()->appRunning, 0);
    EXPECT_TRUE(NameExists());
}

// Two applications at once (two starts at the same moment): the second must not take the
// first's running flag for a leftover, and the first leaving must not remove the name under the
// second.
TEST_F(Writer, ASecondLiveApplicationIsNotCountedOutNorLosesTheName) {
    Gate attached, leave;
    pid_t first = fork();
    if (first == 0) {
        int code = 0;
        {
            CSharedMem mem(0);
            code = mem.Initialize() ? 0 : 1;
            attached.Open();
            leave.Wait();
        }  // detaches cleanly
        _exit(code);
    }
    // The first application is live, so the second attach must count 2 and must not treat the
    // first's running flag as a leftover.
    ASSERT_TRUE(attached.Wait());
    auto second = Attach();
    EXPECT_EQ(second->GetSegment()->attachCount, 2);
    leave.Open();
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Once the first application has exited cleanly, the count falls to 1, and the name must last
    // until the second application detaches.
    EXPECT_TRUE(NameExists()) << "the name went while an application still publishes";
    EXPECT_EQ(second->GetSegment()->attachCount, 1);
    second.reset();
    EXPECT_FALSE(NameExists());
}

// Attach clears a mobileConnected flag left from an earlier session but keeps blankVideo as it
// was. After that, both setters write through to the shared segment, and the second mapping sees
// the changes.
TEST_F(Writer, AttachResetsMobileConnectedButNotBlankVideo) {
    SegmentMapping other;
    ASSERT_TRUE(other.Attach(name, true));
    other.Get()->mobileConnected = 1;
    other.Get()->blankVideo = 1;
    auto mem = Attach();
    EXPECT_EQ(other.Get()->mobileConnected, 0);
    EXPECT_EQ(other.Get()->blankVideo, 1);
    mem->SetMobileConnected(true);
    mem->SetBlankVideo(false);
    EXPECT_EQ(other.Get()->mobileConnected, 1);
    EXPECT_EQ(other.Get()->blankVideo, 0);
}

// The object is constructed with 7 and never initialized, so nothing is mapped. Every call is
// expected to do nothing or return an empty result, the lock on its mutex is not held, and no
// segment name is created.
TEST_F(Writer, EveryOperationIsHarmlessWhenNotMapped) {
    CSharedMem mem(7);
    mem.SetMobileConnected(true);
    mem.SetBlankVideo(true);
    EXPECT_EQ(mem.GetSegment(), nullptr);
    EXPECT_FALSE(mem.IsAppRunning());
    VideoFormat list[] = {{640, 480, 30.0f, 1}};
    mem.SetVideoFormats(list);
    EXPECT_EQ(mem.GetVideoFormat(0), nullptr);
    mem.SetCurrentVideoFormat(640, 480);
    EXPECT_EQ(mem.GetCurrentVideoFormat().width, 0);
    EXPECT_EQ(mem.GetEmptyBuffer(), nullptr);
    EXPECT_FALSE(mem.VideoBufferAvailable());
    int16_t audio[4] = {};
    mem.NewAudioData(audio, sizeof audio);
    EXPECT_FALSE(SegmentLock(mem.Mutex()).Held());
    mem.SetModuleErrorDesc("x");
    mem.LoadDefaults();
    mem.SaveDefaults();
    EXPECT_FALSE(mem.FillVideoBuffer(nullptr, 0, nullptr));
    EXPECT_FALSE(NameExists());
}

// New formats replace the table in the order given, move the current format to the first entry,
// and save a true key for each listed size; sizes not listed read as false. Frame rate and pixel
// format come back as 30 and 1, not as passed.
TEST_F(Writer, SetVideoFormatsAloneMovesTheCurrentFormatAndStoresDefaults) {
    auto mem = Attach();
    VideoFormat list[] = {{1920, 1080, 25.0f, 0}, {1280, 720, 60.0f, 2}};
    mem->SetVideoFormats(list);
    ASSERT_EQ(mem->GetSegment()->formatCount, 2u);
    ExpectFormat(*mem->GetVideoFormat(0), 1920, 1080);
    ExpectFormat(*mem->GetVideoFormat(1), 1280, 720);
    ExpectFormat(mem->GetCurrentVideoFormat(), 1920, 1080);
    EXPECT_TRUE(StoredDefault("Image1920x1080"));
    EXPECT_TRUE(StoredDefault("Image1280x720"));
    EXPECT_FALSE(StoredDefault("Image640x480"));
    EXPECT_FALSE(StoredDefault("Image3840x2160"));
}

// The current format that was chosen earlier (640x480) is expected to survive the new table.
TEST_F(Writer, SetVideoFormatsLeavesTheReadersCurrentFormat) {
    auto mem = Attach();
    SegmentMapping reader;
    ASSERT_TRUE(reader.Attach(name, true));
    mem->SetCurrentVideoFormat(640, 480);
    VideoFormat list[] = {{1920, 1080, 30.0f, 1}};
    mem->SetVideoFormats(list);
    ExpectFormat(*mem->GetVideoFormat(0), 1920, 1080);
    ExpectFormat(mem->GetCurrentVideoFormat(), 640, 480);
}

// A child sets three sizes and exits, which also removes the name. The next attach reads back the
// saved keys: 640x480 and 3840x2160 return in size order, but 1280x1024 is not among the sizes
// restored.
TEST_F(Writer, DefaultsWrittenByOneAttachAreReadByTheNext) {
    int wrote = InChild([] {
        CSharedMem mem(0);
        if (!mem.Initialize()) return 1;
        VideoFormat list[] = {{3840, 2160, 30.0f, 1}, {1280, 1024, 30.0f, 1}, {640, 480, 30, 1}};
        mem.SetVideoFormats(list);
        return 0;
    });
    ASSERT_EQ(wrote, 0);
    EXPECT_FALSE(NameExists());
    auto mem = Attach();
    ASSERT_EQ(mem->GetSegment()->formatCount, 2u);  // 1280 x 1024 is not kept
    ExpectFormat(*mem->GetVideoFormat(0), 640, 480);
    ExpectFormat(*mem->GetVideoFormat(1), 3840, 2160);
}

// Of 150 entries only the first 100 are kept: entry 99 (800 wide) is the last one stored, and
// index 100 (the 900-wide entry) reads as null.
TEST_F(Writer, SetVideoFormatsKeepsAtMostTheTableSize) {
    auto mem = Attach();
    std::vector<VideoFormat> list(150, VideoFormat{640, 480, 30.0f, 1});
    list[99].width = 800;
    list[100].width = 900;
    mem->SetVideoFormats(list);
    EXPECT_EQ(mem->GetSegment()->formatCount, 100u);
    EXPECT_EQ(mem->GetVideoFormat(99)->width, 800);
    EXPECT_EQ(mem->GetVideoFormat(100), nullptr);
}

// An empty list empties the table, but the current format stays at the default 1280x720.
TEST_F(Writer, EmptyFormatListKeepsTheCurrentFormat) {
    auto mem = Attach();
    mem->SetVideoFormats({});
    EXPECT_EQ(mem->GetSegment()->formatCount, 0u);
    EXPECT_EQ(mem->GetVideoFormat(0), nullptr);
    ExpectFormat(mem->GetCurrentVideoFormat(), 1280, 720);
}

// The current format takes width and height exactly as given, the negative height included, while
// rate and pixel format are still fixed at 30 and 1.
TEST_F(Writer, SetCurrentVideoFormatStoresStreamFormat) {
    auto mem = Attach();
    mem->SetCurrentVideoFormat(3840, -2160);
    ExpectFormat(mem->GetCurrentVideoFormat(), 3840, -2160);
}

// A corrupt formatCount is clamped to the 100-slot table: index 99 still resolves, while 100 and
// 0xFFFFFFFF both give null, so the lookups stay inside the table.
TEST_F(Writer, CorruptFormatCountIsBounded) {
    auto mem = Attach();
    mem->GetSegment()->formatCount = 0xFFFFFFFFu;
    EXPECT_NE(mem->GetVideoFormat(99), nullptr);
    EXPECT_EQ(mem->GetVideoFormat(100), nullptr);
    EXPECT_EQ(mem->GetVideoFormat(0xFFFFFFFFu), nullptr);
}

// State 0 marks a free slot and 1 a filled one. GetEmptyBuffer returns the lowest free slot,
// NewPictureEvent marks a slot filled and stamps it, and VideoBufferAvailable is true while any
// slot is filled. Once slots 0 and 1 are both filled, no empty buffer is left.
TEST_F(Writer, PictureSlotsHandOverThroughTheirState) {
    auto mem = Attach();
    Segment& s = *mem->GetSegment();
    EXPECT_FALSE(mem->VideoBufferAvailable());
    Picture* first = mem->GetEmptyBuffer();
    ASSERT_EQ(first, &s.pictures[0]);
    first->size = 1843200;
    mem->NewPictureEvent(first, 5.0f);
    EXPECT_EQ(s.pictures[0].state, 1);
    EXPECT_EQ(s.pictures[0].timestamp, 5.0f);
    EXPECT_TRUE(mem->VideoBufferAvailable());

    Picture* second = mem->GetEmptyBuffer();
    ASSERT_EQ(second, &s.pictures[1]);
    mem->NewPictureEvent(second, 4.0f);
    EXPECT_EQ(mem->GetEmptyBuffer(), nullptr);

    s.pictures[0].state = 0;  // a reader took slot 0
    EXPECT_EQ(mem->GetEmptyBuffer(), &s.pictures[0]);
    EXPECT_TRUE(mem->VideoBufferAvailable());
    s.pictures[1].state = 0;
    EXPECT_FALSE(mem->VideoBufferAvailable());
    mem->NewPictureEvent(nullptr, 1.0f);  // ignored
}

// fillBefore is the FIFO level in bytes set before the call, lengthBytes the byte count passed (it
// may be odd or shorter than samples), and fillAfter the level expected afterwards.
struct AudioCase {
    const char* what;
    uint32_t fillBefore;
    std::vector<int16_t> samples;
    unsigned lengthBytes;
    uint32_t fillAfter;
};

class WriterAudio : public Writer, public ::testing::WithParamInterface<AudioCase> {};

// Each int16 sample becomes a 4-byte float, so the level grows by twice the byte length: 1920
// bytes (960 samples) add 3840. The loop then checks every new float, starting at the old level,
// against sample/32768.
TEST_P(WriterAudio, AppendsUpToTheLimit) {
    const AudioCase& c = GetParam();
    auto mem = Attach();
    Segment& s = *mem->GetSegment();
    s.audioBytes = c.fillBefore;
    mem->NewAudioData(c.samples.data(), c.lengthBytes);
    EXPECT_EQ(s.audioBytes, c.fillAfter) << c.what;
    for (uint32_t at = c.fillBefore, i = 0; at < c.fillAfter; at += 4, ++i)
        ASSERT_EQ(Sample(s, at / 4), float(c.samples[i]) / 32768.0f) << c.what << " sample " << i;
}

// Worked cases: an odd 5 bytes holds 2 whole samples and adds 8; a single byte holds none. The
// limit is 47996 bytes (11999 floats), so at 47992 only one of two samples fits. At or above the
// limit, including the corrupt level 0xFFFFFFFF, nothing is added and the level is left as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriterAudio,
    ::testing::Values(AudioCase{"960 samples", 0, std::vector<int16_t>(960, 100), 1920, 3840},
                      AudioCase{"odd length", 0, {1, 2, 3}, 5, 8},
                      AudioCase{"no bytes", 40, {7}, 0, 40}, AudioCase{"one byte", 40, {7}, 1, 40},
                      AudioCase{"room for one", 47992, {5, 6}, 4, 47996},
                      AudioCase{"full", 47996, {5}, 2, 47996},
                      AudioCase{"beyond full", 60000, {5}, 2, 60000},
                      AudioCase{"corrupt level", 0xFFFFFFFFu, {5}, 2, 0xFFFFFFFFu},
                      AudioCase{"extremes", 0, {-32768, 32767, 0}, 6, 12}));

// Twelve packets of 960 samples store 11520 floats (46080 bytes). The thirteenth packet has room
// for only 11999 − 11520 = 479 samples, which brings the level to 47996, and the fourteenth adds
// nothing. The float after the last stored sample stays zero.
TEST_F(Writer, AudioFifoStopsAt11999Samples) {
    auto mem = Attach();
    Segment& s = *mem->GetSegment();
    std::vector<int16_t> packet(960, 1000);
    for (int call = 1; call <= 12; ++call)
        mem->NewAudioData(packet.data(), 1920);
    EXPECT_EQ(s.audioBytes, 12u * 3840u);
    mem->NewAudioData(packet.data(), 1920);
    EXPECT_EQ(s.audioBytes, 47996u);  // the thirteenth call stored 479 samples
    mem->NewAudioData(packet.data(), 1920);
    EXPECT_EQ(s.audioBytes, 47996u);
    EXPECT_EQ(Sample(s, 11998), 1000.0f / 32768.0f);
    EXPECT_EQ(Sample(s, 11999), 0.0f);
}

// Dividing by 32768 maps -32768 to exactly -1 and 32767 to 32767/32768 ≈ 0.99996948, so +1 is
// never reached.
TEST_F(Writer, AudioExtremesScaleToTheUnitRange) {
    auto mem = Attach();
    int16_t samples[] = {-32768, 32767};
    mem->NewAudioData(samples, sizeof samples);
    EXPECT_EQ(Sample(*mem->GetSegment(), 0), -1.0f);
    EXPECT_FLOAT_EQ(Sample(*mem->GetSegment(), 1), 0.99996948f);
}

// A reader empties the FIFO by setting audioBytes to 0 under the segment lock, after which the
// next data starts again at float 0. A null sample pointer adds nothing, even with a nonzero
// length.
TEST_F(Writer, AudioFifoDrainedByAReaderFillsFromTheFront) {
    auto mem = Attach();
    Segment& s = *mem->GetSegment();
    int16_t a[] = {100, 200};
    mem->NewAudioData(a, sizeof a);
    {
        SegmentLock lock(mem->Mutex());  // what the microphone's reader does: take all
        ASSERT_TRUE(lock);
        s.audioBytes = 0;
    }
    int16_t b[] = {300};
    mem->NewAudioData(b, sizeof b);
    EXPECT_EQ(s.audioBytes, 4u);
    EXPECT_EQ(Sample(s, 0), 300.0f / 32768.0f);
    mem->NewAudioData(nullptr, 100);
    EXPECT_EQ(s.audioBytes, 4u);
}

// The child takes the segment lock and exits while still holding it. The writer's next append must
// still get the lock and store its sample.
TEST_F(Writer, AudioLockRecoversFromADeadHolder) {
    auto mem = Attach();
    int child = InChild([this] {
        SegmentMapping other;
        if (!other.Attach(name, false)) return 1;
        SegmentLock lock(other.Mutex());
        _exit(lock ? 0 : 2);  // dies holding the lock
    });
    ASSERT_EQ(child, 0);
    int16_t a[] = {1};
    mem->NewAudioData(a, sizeof a);  // must not hang
    EXPECT_EQ(mem->GetSegment()->audioBytes, 4u);
}

// Only the first description is kept, with the prefix "mc:" added; the second call leaves the
// mailbox unchanged.
TEST_F(Writer, FirstErrorTextIsKept) {
    auto mem = Attach();
    mem->SetModuleErrorDesc("x");
    mem->SetModuleErrorDesc("y");
    EXPECT_STREQ(mem->GetSegment()->moduleError, "mc:x");
}

// The prefix plus a 2000-character text is cut to 767 characters, and the terminating zero fills
// the last of the 768 bytes.
TEST_F(Writer, LongErrorTextIsCutToFit) {
    auto mem = Attach();
    std::string text(2000, 'e');
    mem->SetModuleErrorDesc(text.c_str());
    const char* box = mem->GetSegment()->moduleError;
    EXPECT_EQ(strnlen(box, 768), 767u);
    EXPECT_EQ(std::string(box, 3), "mc:");
    EXPECT_EQ(box[767], 0);
}

// On detach, the application collects the text the assistant left in the mailbox, reports it once
// through Errors, and clears the mailbox.
TEST_F(Writer, DetachCollectsTheReadersErrorText) {
    SegmentMapping assistant;
    ASSERT_TRUE(assistant.Attach(name, true));
    auto mem = Attach();
    strcpy(assistant.Get()->moduleError, "mc:mc:171");
    mem.reset();
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0], "mc:mc:171");
    EXPECT_EQ(assistant.Get()->moduleError[0], 0);
}

// A mailbox filled with 'z' and no terminator is still collected, as at most 767 characters.
TEST_F(Writer, UnterminatedErrorTextIsCollectedCut) {
    SegmentMapping assistant;
    ASSERT_TRUE(assistant.Attach(name, true));
    auto mem = Attach();
    memset(assistant.Get()->moduleError, 'z', kModuleErrorSize);
    mem.reset();
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0], std::string(767, 'z'));
}

// Describes a foreign segment of a given size and layout version. The error field is the single
// error text expected when attaching to it.
struct BadSegment {
    const char* what;
    size_t size;
    int32_t version;
    bool held;  // a live process has it open
    const char* error;
};

class WriterBadSegment : public Writer, public ::testing::WithParamInterface<BadSegment> {};

// Initialize must fail, leave nothing mapped, report exactly one error, and leave the foreign
// segment's name in place.
TEST_P(WriterBadSegment, AttachFailsCleanly) {
    const BadSegment& c = GetParam();
    ASSERT_TRUE(segtest::MakeForeignSegment(name, c.size, c.version));
    std::unique_ptr<segtest::ForeignHolder> holder;
    if (c.held) holder = std::make_unique<segtest::ForeignHolder>(name);
    ASSERT_TRUE(!holder || holder->ok());
    CSharedMem mem(0);
    EXPECT_FALSE(mem.Initialize()) << c.what;
    EXPECT_EQ(mem.GetSegment(), nullptr);
    ASSERT_EQ(Errors().size(), 1u) << c.what;
    EXPECT_EQ(Errors()[0], c.error) << c.what;
    EXPECT_TRUE(NameExists()) << "someone else's segment is left alone";
}

// A wrong size is tried only while another process holds the segment, because an unheld segment of
// foreign size is replaced instead (see the abandoned cases below). A wrong version gives mc:171
// whether or not the segment is held.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriterBadSegment,
    ::testing::Values(BadSegment{"small, held", 4096, 6, true, "mc:133"},
                      BadSegment{"large, held", kSegmentSize + 4096, 6, true, "mc:133"},
                      BadSegment{"version 5", kSegmentSize, 5, false, "mc:171"},
                      BadSegment{"version -1, held", kSegmentSize, -1, true, "mc:171"}));

// A foreign segment of a given size, made with version 0 and held by no process.
struct Abandoned {
    const char* what;
    size_t size;
};

class WriterAbandonedSegment : public Writer, public ::testing::WithParamInterface<Abandoned> {};

// What a creator that died half-way leaves (created but never sized, never initialised), or a
// foreign size nobody holds any more: replaced by a new segment of ours.
TEST_P(WriterAbandonedSegment, IsReplaced) {
    const Abandoned& c = GetParam();
    ASSERT_TRUE(segtest::MakeForeignSegment(name, c.size, 0));
    auto mem = Attach();
    ASSERT_NE(mem->GetSegment(), nullptr) << c.what;
    EXPECT_EQ(mem->GetSegment()->version, 6);
    EXPECT_EQ(mem->GetSegment()->attachCount, 1);
    EXPECT_TRUE(Errors().empty()) << c.what << ": " << (Errors().empty() ? "" : Errors()[0]);
    // The replacement belongs to this attachment, so the last detach removes its name as with any
    // fresh segment.
    mem.reset();
    EXPECT_FALSE(NameExists());
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterAbandonedSegment,
                         ::testing::Values(Abandoned{"never sized", 0}, Abandoned{"small", 4096},
                                           Abandoned{"large", kSegmentSize + 4096},
                                           Abandoned{"never initialised", kSegmentSize}));

// A full-size segment still at version 0 counts as unfinished: it is rebuilt without any error
// instead of being refused.
TEST_F(Writer, SegmentWhoseCreatorDiedIsMadeAfresh) {
    ASSERT_TRUE(segtest::MakeForeignSegment(name, kSegmentSize, 0));  // never initialised
    auto mem = Attach();
    EXPECT_EQ(mem->GetSegment()->version, 6);
    EXPECT_EQ(mem->GetSegment()->attachCount, 1);
    EXPECT_TRUE(Errors().empty());
}
