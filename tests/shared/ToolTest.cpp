// The segment inspector against a segment the application writes: what it prints, the picture
// it saves, the rate it watches, and that it leaves the segment as it found it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "SegmentTestEnv.h"
#include "shared/CSharedMem.h"

using namespace CamSharedMem;

namespace {

// TOVRA_BIN names the tool's directory; otherwise the tool is looked for in ../bin beside the test
// executable. readlink adds no terminating null, so its count sets the length, and on failure the
// path becomes /../bin/tovra-segment.
std::string ToolPath() {
    const char* bin = getenv("TOVRA_BIN");
    if (bin) return std::string(bin) + "/tovra-segment";
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path(exe, n > 0 ? size_t(n) : 0);
    return path.substr(0, path.rfind('/')) + "/../bin/tovra-segment";
}

// status stays -1 when the tool could not be started or did not exit normally.
struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs the tool with arguments that the test itself made (no outside input reaches the shell).
ToolRun RunTool(const std::string& args) {
    ToolRun r;
    // 2>&1 merges the tool's error output into out, so the checks see messages from either stream.
    FILE* p = popen((ToolPath() + " " + args + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Decodes a PNG into RGB24 bytes with the ffmpeg program.
std::vector<uint8_t> PngPixels(const std::string& path) {
    // Raw RGB24 on standard output gives 3 bytes per pixel, row by row: 6144 bytes for a 64 x 32
    // picture. The vector comes back empty when popen fails.
    std::string cmd = "ffmpeg -v error -i " + path + " -f rawvideo -pix_fmt rgb24 -";
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<uint8_t> bytes;
    if (!p) return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    pclose(p);
    return bytes;
}

class Tool : public segtest::SegmentTest {
protected:
    // The writer attaches after the base SetUp, so it uses the test's segment name. The PNG goes
    // into the test's configuration directory, which TearDown removes.
    void SetUp() override {
        SegmentTest::SetUp();
        mem = std::make_unique<CSharedMem>(0);
        ASSERT_TRUE(mem->Initialize());
        png = config + "/slot.png";
    }
    void TearDown() override {
        mem.reset();
        SegmentTest::TearDown();
    }
    // Publishes a 64 x 32 picture in the given code: left half red, right half blue.
    void PublishTwoColours(int32_t code, int32_t height) {
        mem->SetCurrentVideoFormat(64, height);
        mem->GetSegment()->currentFormat.pixelFormat = code;
        Picture* p = mem->GetEmptyBuffer();
        ASSERT_NE(p, nullptr);
        const int w = 64, h = 32;
        // Each 4 bytes carry two pixels as Y0 U Y1 V, so one write covers x and x + 1; 64 x 32
        // pixels take 4096 bytes.
        if (code == kPixelYUYV) {  // red (81, 90, 240), blue (41, 240, 110) in limited range
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; x += 2) {
                    uint8_t* q = p->data + (y * w + x) * 2;
                    bool left = x < w / 2;
                    q[0] = q[2] = left ? 81 : 41;
                    q[1] = left ? 90 : 240;
                    q[3] = left ? 240 : 110;
                }
            p->size = w * h * 2;
        } else if (code == kPixelBGR) {  // top rows red, bottom rows blue, as stored
            for (int row = 0; row < h; ++row) {
                bool topHalf = height > 0 ? row >= h / 2 : row < h / 2;
                for (int x = 0; x < w; ++x) {
                    uint8_t* q = p->data + (row * w + x) * 3;
                    q[0] = topHalf ? 0 : 255;
                    q[1] = 0;
                    q[2] = topHalf ? 255 : 0;
                }
            }
            p->size = w * h * 3;
        } else {  // planar 4:2:0, all red
            memset(p->data, 81, w * h);
            memset(p->data + w * h, 90, w * h / 4);
            memset(p->data + w * h * 5 / 4, 240, w * h / 4);
            p->size = w * h * 3 / 2;
        }
        mem->NewPictureEvent(p, 2.5f);
    }
    static bool Reddish(const uint8_t* px) { return px[0] > 200 && px[1] < 60 && px[2] < 60; }
    static bool Bluish(const uint8_t* px) { return px[2] > 200 && px[0] < 60 && px[1] < 60; }

    std::unique_ptr<CSharedMem> mem;
    std::string png;
};

}  // namespace

TEST_F(Tool, PrintsTheSegmentAndLeavesItAsItWas) {
    mem->SetMobileConnected(true);
    int16_t audio[480] = {};
    // 480 samples of 16 bits go in, and the FIFO counts 4 bytes per sample, so 1920 bytes are
    // expected.
    mem->NewAudioData(audio, sizeof audio);
    ToolRun r = RunTool("--name " + name);
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* line : {"version:          6", "attach count:     2", "appRunning:       1",
                             "mobileConnected:  1", "blankVideo:       0",
                             "[0] 1280 x 720, 30.00 fps, code 1", "current format:   1280 x 720",
                             "slot 0:           empty", "audio FIFO:       1920 bytes"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // The tool counted itself in while printing (attach count 2) and has since detached, leaving
    // the audio bytes untouched.
    EXPECT_EQ(mem->GetSegment()->attachCount, 1);
    EXPECT_EQ(mem->GetSegment()->audioBytes, 1920u);
}

TEST_F(Tool, TakesTheNameFromTheEnvironment) {
    // With no --name the tool falls back to TOVRA_SEGMENT, which SetUp set to the test's name.
    ToolRun r = RunTool("");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(name), std::string::npos);
}

TEST_F(Tool, NeverCreatesTheSegment) {
    std::string other = name + "-missing";
    ToolRun r = RunTool("--name " + other);
    EXPECT_EQ(r.status, 1);
    int fd = shm_open(other.c_str(), O_RDONLY, 0);
    EXPECT_LT(fd, 0);
    if (fd >= 0) close(fd);
}

TEST_F(Tool, RefusesBadArguments) {
    for (const char* args : {"--bogus", "--name nope", "--seconds -3", "--seconds x", "--name"})
        EXPECT_EQ(RunTool(args).status, 2) << args;
}

TEST_F(Tool, SavesAYuyvSlotWithoutTakingIt) {
    PublishTwoColours(kPixelYUYV, 32);
    ToolRun r = RunTool("--save-slot " + png);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("saved slot 0 (64 x 32, timestamp 2.500)"), std::string::npos) << r.out;
    // The slot is still full after saving: the tool copies the picture without taking it.
    EXPECT_EQ(LoadState(mem->GetSegment()->pictures[0]), kSlotFull);
    std::vector<uint8_t> px = PngPixels(png);
    ASSERT_EQ(px.size(), 64u * 32 * 3);
    // Pixel (5, 16) lies in the left half and (60, 16) in the right; each index is (row × 64 +
    // column) × 3.
    EXPECT_TRUE(Reddish(&px[(16 * 64 + 5) * 3]));
    EXPECT_TRUE(Bluish(&px[(16 * 64 + 60) * 3]));
}

TEST_F(Tool, SavesBgrSlotsInEitherRowOrder) {
    for (int32_t height : {32, -32}) {
        PublishTwoColours(kPixelBGR, height);
        ToolRun r = RunTool("--save-slot " + png);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<uint8_t> px = PngPixels(png);
        ASSERT_EQ(px.size(), 64u * 32 * 3);
        EXPECT_TRUE(Reddish(&px[(2 * 64 + 5) * 3])) << "top is red, height " << height;
        EXPECT_TRUE(Bluish(&px[(30 * 64 + 5) * 3])) << "bottom is blue, height " << height;
        // Emptying slot 0 leaves the next round's picture as the only full one.
        StoreState(mem->GetSegment()->pictures[0], kSlotEmpty);
    }
}

TEST_F(Tool, SavesPlanarSlots) {
    PublishTwoColours(kPixelYUV420, 32);
    ToolRun r = RunTool("--save-slot " + png);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> px = PngPixels(png);
    ASSERT_EQ(px.size(), 64u * 32 * 3);
    EXPECT_TRUE(Reddish(&px[(20 * 64 + 40) * 3]));
}

TEST_F(Tool, RefusesASlotTooSmallForTheFormat) {
    PublishTwoColours(kPixelYUYV, 32);
    // The stored picture stays 4096 bytes, while the format now asks for 1920 x 1080, far more
    // than the slot holds.
    mem->SetCurrentVideoFormat(1920, 1080);
    ToolRun r = RunTool("--save-slot " + png);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("fewer bytes"), std::string::npos) << r.out;
}

TEST_F(Tool, NoFullSlotIsAnError) {
    // --seconds 0 keeps the tool from waiting for a picture to arrive.
    ToolRun r = RunTool("--save-slot " + png + " --seconds 0");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no full picture slot"), std::string::npos) << r.out;
}

TEST_F(Tool, WatchCountsPictures) {
    std::atomic<bool> running{true};
    std::thread producer([&] {
        // Each round publishes into an empty slot, sleeps 20 ms and then empties every slot, so
        // GetEmptyBuffer keeps finding room; 1000 rounds cap the thread at about 20 s.
        for (int i = 0; running && i < 1000; ++i) {  // about 50 pictures a second
            Picture* p = mem->GetEmptyBuffer();
            if (p) mem->NewPictureEvent(p, float(i));
            usleep(20000);
            for (Picture& slot : mem->GetSegment()->pictures)
                StoreState(slot, kSlotEmpty);
        }
    });
    ToolRun r = RunTool("--watch --seconds 2");
    running = false;
    producer.join();
    EXPECT_EQ(r.status, 0) << r.out;
    unsigned first = 0, second = 0;
    const char* line1 = strstr(r.out.c_str(), "  1s  pictures/s");
    const char* line2 = strstr(r.out.c_str(), "  2s  pictures/s");
    ASSERT_TRUE(line1 && line2) << r.out;
    // The spaces in the sscanf format match any run of white space, including the double spaces in
    // the output.
    sscanf(line1, " 1s pictures/s %u", &first);
    sscanf(line2, " 2s pictures/s %u", &second);
    EXPECT_GT(first + second, 0u) << r.out;
    // --seconds 2 prints no third line, and the tool has detached by the time it exits.
    EXPECT_EQ(r.out.find("  3s"), std::string::npos);
    EXPECT_EQ(mem->GetSegment()->attachCount, 1);
}
