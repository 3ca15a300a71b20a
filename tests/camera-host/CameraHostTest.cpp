// Hosting: tovra-camera-client loads the DAL bundles of a test root, skips the broken ones with a
// message, lists the test camera and receives its frames with the right format and timing.
#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

// Holds one client's exit status, as read from its rc file, and its captured stdout and stderr.
struct Run {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// An unset variable gives an empty string. For example, an unset TOVRA_BIN makes the client path
// "/tovra-camera-client".
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

std::string Slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs the clients given as shell argument strings side by side; returns each one's result.
std::vector<Run> RunClients(const std::vector<std::string>& arguments, const std::string& env = "",
                            int limit_seconds = 60) {
    // The temporary directory holds each client's outN, errN and rcN files, so parallel runs never
    // share output.
    tovra::test::TempDir dir("camclient");
    std::string client = Env("TOVRA_BIN") + "/tovra-camera-client";
    // The extra `env` words join the same export. For example, "TOVRA_TEST_CAMERA_FPS=100" sets
    // that variable too, and a second TOVRA_ROOT there replaces the first, which is how
    // BrokenBundle points the client at a private root.
    std::string script = "export TOVRA_ROOT='" + Env("TOVRA_TEST_CAMERA_ROOT") + "' " + env + ";";
    for (size_t i = 0; i < arguments.size(); ++i) {
        auto n = std::to_string(i);
        // Each client runs in a background subshell under timeout, and its exit status goes to
        // rcN. timeout reports 124 when it kills a client.
        script += " (timeout " + std::to_string(limit_seconds) + " '" + client + "' " +
                  arguments[i] + " > '" + dir / ("out" + n) + "' 2> '" + dir / ("err" + n) +
                  "'; echo $? > '" + dir / ("rc" + n) + "') &";
    }
    // `wait` blocks until every background client has ended, and its status of 0 becomes the
    // script's status.
    script += " wait";
    EXPECT_EQ(std::system(script.c_str()), 0);
    std::vector<Run> runs;
    for (size_t i = 0; i < arguments.size(); ++i) {
        auto n = std::to_string(i);
        // rcN holds text such as "0\n", which atoi turns into 0.
        runs.push_back(Run{std::atoi(Slurp(dir / ("rc" + n)).c_str()), Slurp(dir / ("out" + n)),
                           Slurp(dir / ("err" + n))});
    }
    return runs;
}

Run RunClient(const std::string& arguments, const std::string& env = "", int limit_seconds = 60) {
    return RunClients({arguments}, env, limit_seconds)[0];
}

// The value of "KEY": in a one-line JSON summary, as text (a string keeps its quotes).
std::string Field(const std::string& json, const std::string& key) {
    // Example: for {"frames": 20, "size": "1280x720"} the key frames gives "20", ending at the
    // comma, and size gives "\"1280x720\"", ending after the closing quote. The value must follow
    // exactly ": ", and a missing key gives "".
    std::string marker = "\"" + key + "\": ";
    auto at = json.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    auto end = json[at] == '"' ? json.find('"', at + 1) + 1 : json.find_first_of(",}]", at);
    return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search resumes one character past each match, so overlapping matches are counted too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(CameraHost, ListShowsTheTestCameraAndSkipsBrokenBundles) {
    auto run = RunClient("--list");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The pattern includes the closing quote, so "Test Camera Stream" does not add to this count.
    EXPECT_EQ(Count(run.out, "\"name\": \"Test Camera\""), 1U) << run.out;
    EXPECT_NE(run.out.find("\"name\": \"Test Camera Stream\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"manufacturer\": \"Tovra Tests\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"codec\": \"yuvs\", \"width\": 640, \"height\": 480, "
                           "\"frame_rates\": [30.000]"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\"width\": 1280, \"height\": 720"), std::string::npos) << run.out;
    // The shared test root is expected to hold these three broken bundles beside the good one, and
    // each must be named on stderr.
    for (const char* bundle : {"NullFactory.plugin: its factory made no plug-in",
                               "WrongType.plugin: it has no factory for the CoreMediaIO",
                               "NotAPlugIn.plugin: cannot load its code"})
        EXPECT_NE(run.err.find(bundle), std::string::npos) << bundle << "\n" << run.err;
}

namespace fs = std::filesystem;

// A root of its own holding a copy of the test camera, beside which a case stages broken bundles.
struct PrivateRoot {
    // The constructor creates the DAL folder and copies the good camera in, so every case starts
    // with exactly one loadable bundle.
    PrivateRoot() {
        fs::create_directories(dal);
        Copy("TestCamera");
    }
    // A copy of the test camera's bundle under another name.
    fs::path Copy(const std::string& name) const {
        const fs::path to = dal / (name + ".plugin");
        fs::copy(fs::path(Env("TOVRA_TEST_CAMERA_ROOT")) /
                     "Library/CoreMediaIO/Plug-Ins/DAL/TestCamera.plugin",
                 to, fs::copy_options::recursive);
        return to;
    }
    // `dir` is declared before `dal`, and members are initialised in declaration order, so `dal`
    // can use dir.path().
    tovra::test::TempDir dir{"camroot"};
    fs::path dal = fs::path(dir.path()) / "Library/CoreMediaIO/Plug-Ins/DAL";
};

// A reader that opens a FIFO blocks until a writer appears. A client that opened this file would
// hang, which is why the test limits each run to 20 s.
void ReplaceWithFifo(const fs::path& file) {
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0) << file;
}

// We run as root: another user's files are made by giving them away.
constexpr uid_t kOtherUser = 4242;

// lchown changes a symlink itself rather than its target. Giving files to another user needs root,
// as noted above.
void GiveAway(const fs::path& top) {
    ASSERT_EQ(::lchown(top.c_str(), kOtherUser, kOtherUser), 0) << top;
    for (const auto& entry : fs::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0) << entry.path();
}

// A relative target is resolved from Contents/MacOS. For example, "../Real.so" points to
// Contents/Real.so inside the same bundle.
void LinkCodeTo(const fs::path& bundle, const fs::path& target) {
    const fs::path code = bundle / "Contents/MacOS/TestCamera.so";
    fs::remove(code);
    fs::create_symlink(target, code);
}

struct BundleCase {
    const char* name;
    std::function<void(PrivateRoot&)> stage;
    size_t cameras;       // test cameras listed
    const char* message;  // what the skipped bundle is told; nullptr: nothing is skipped
};

// GoogleTest uses this to print the parameter in failure messages, showing the case name instead
// of raw bytes.
void PrintTo(const BundleCase& c, std::ostream* out) {
    *out << c.name;
}

class BrokenBundle : public ::testing::TestWithParam<BundleCase> {};

// Every case ends promptly (a hang is killed after 20 s) with the good camera still listed.
TEST_P(BrokenBundle, IsSkippedWithAMessage) {
    PrivateRoot root;
    GetParam().stage(root);
    // The second TOVRA_ROOT export replaces the shared root with this case's private root.
    auto run = RunClient("--list", "TOVRA_ROOT='" + root.dir.path() + "'", 20);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The count is 1 when only the good camera loads, 2 when the staged copy loads as well, and 0
    // when the whole folder is refused.
    EXPECT_EQ(Count(run.out, "\"name\": \"Test Camera\""), GetParam().cameras) << run.out;
    if (GetParam().message)
        EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    else
        EXPECT_EQ(run.err.find("skipping plug-in"), std::string::npos) << run.err;
}

// The last argument names each instance after its case, for example
// Cases/BrokenBundle.IsSkippedWithAMessage/code_fifo.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenBundle,
    ::testing::Values(
        BundleCase{"info_plist_fifo",
                   [](PrivateRoot& r) { ReplaceWithFifo(r.Copy("Fifo") / "Contents/Info.plist"); },
                   1, "Fifo.plugin: it is not a readable bundle"},
        BundleCase{"code_fifo",
                   [](PrivateRoot& r) {
                       ReplaceWithFifo(r.Copy("Fifo") / "Contents/MacOS/TestCamera.so");
                   },
                   1, "TestCamera.so is not a regular file"},
        // Code from outside its bundle: a link leading to another bundle's code.
        BundleCase{"code_linked_out_of_its_bundle",
                   [](PrivateRoot& r) {
                       LinkCodeTo(r.Copy("Escape"),
                                  r.dal / "TestCamera.plugin/Contents/MacOS/TestCamera.so");
                   },
                   1, "Escape.plugin: its code"},
        // A link that stays inside its bundle is followed.
        BundleCase{"code_linked_inside_its_bundle",
                   [](PrivateRoot& r) {
                       const fs::path b = r.Copy("Inside");
                       fs::rename(b / "Contents/MacOS/TestCamera.so", b / "Contents/Real.so");
                       LinkCodeTo(b, "../Real.so");
                   },
                   2, nullptr},
        // Another user's bundle in a folder others can write to (sticky, as /tmp): ours still
        // loads, theirs is refused.
        BundleCase{"other_users_bundle_in_a_shared_folder",
                   [](PrivateRoot& r) {
                       // all | sticky_bit gives mode 01777, the same as /tmp.
                       fs::permissions(r.dal, fs::perms::all | fs::perms::sticky_bit);
                       GiveAway(r.Copy("Foreign"));
                   },
                   1, "Foreign.plugin belongs to user 4242, neither root nor this user"},
        // Code that others may write to.
        BundleCase{"code_others_may_write",
                   [](PrivateRoot& r) {
                       // `add` sets only the others-write bit and keeps the rest of the mode.
                       fs::permissions(r.Copy("Open") / "Contents/MacOS/TestCamera.so",
                                       fs::perms::others_write, fs::perm_options::add);
                   },
                   1, "others can write to"},
        // A plug-in folder anybody can replace bundles in: nothing in it is loaded.
        BundleCase{"folder_others_may_write",
                   [](PrivateRoot& r) { fs::permissions(r.dal, fs::perms::all); }, 0,
                   "TestCamera.plugin: others can write to"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CameraHost, FailingInitialisationIsSkippedWithAMessage) {
    // This variable makes the test camera's initialisation fail, which leaves the device list
    // empty.
    auto run = RunClient("--list", "TOVRA_TEST_CAMERA_FAIL_INIT=1");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "{\"devices\": []}\n");
    EXPECT_NE(run.err.find("TestCamera.plugin: its initialisation failed"), std::string::npos)
        << run.err;
}

TEST(CameraHost, ReceivesEveryFrameInTheChosenFormatWithContinuousTiming) {
    // At 100 fps, 20 frames arrive in about 0.2 s. pts_continuous of 19 means each of the 19 pairs
    // of neighbouring frames is continuous.
    auto run = RunClient("--size 1280x720 --frames 20 --timeout 30", "TOVRA_TEST_CAMERA_FPS=100");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(Field(run.out, "frames"), "20") << run.out;
    EXPECT_EQ(Field(run.out, "size"), "\"1280x720\"") << run.out;
    EXPECT_EQ(Field(run.out, "first_sequence"), "0");
    EXPECT_EQ(Field(run.out, "last_sequence"), "19");
    EXPECT_EQ(Field(run.out, "sequence_gaps"), "0");
    EXPECT_EQ(Field(run.out, "pts_continuous"), "19");
    EXPECT_EQ(Field(run.out, "pts_breaks"), "0");
    EXPECT_EQ(Field(run.out, "discontinuity_flags"), "0");
    EXPECT_EQ(Field(run.out, "with_host_time"), "20");
}

TEST(CameraHost, TwoClientsAtOnceEachHaveTheirOwnPlugIn) {
    // The two clients run at the same time against the same root and settings.
    auto runs = RunClients({"--frames 10 --timeout 30", "--frames 10 --timeout 30"},
                           "TOVRA_TEST_CAMERA_FPS=100");
    for (auto& run : runs) {
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(Field(run.out, "frames"), "10");
        // Each plug-in instance numbers its own buffers from 0.
        EXPECT_EQ(Field(run.out, "first_sequence"), "0");
        EXPECT_EQ(Field(run.out, "sequence_gaps"), "0");
    }
}

TEST(CameraHost, SavesPngAndY4m) {
    tovra::test::TempDir dir("camclient-out");
    auto run = RunClient(
        "--frames 3 --timeout 30 --png '" + dir / "last.png" + "' --y4m '" + dir / "all.y4m" + "'",
        "TOVRA_TEST_CAMERA_FPS=100");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(Field(run.out, "png_saved"), "true");
    auto png = dir.Read("last.png");
    ASSERT_GT(png.size(), 8U);
    // A PNG file starts with a byte followed by "PNG", so bytes 1 to 3 identify the format.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto y4m = dir.Read("all.y4m");
    std::string header = "YUV4MPEG2 W640 H480 F30:1 Ip A1:1 C422\n";
    ASSERT_EQ(y4m.substr(0, header.size()), header);
    // No --size is given, so frames are 640x480 at two bytes per pixel. Each frame has a 6-byte
    // "FRAME\n" line before it, so 3 × (6 + 614400) = 1843218 bytes follow the 39-byte header.
    EXPECT_EQ(y4m.size(), header.size() + 3 * (6 + 640 * 480 * 2));
}

TEST(CameraHost, StalledClientTakesNothingAndStillEnds) {
    // The client takes no frames for 0.5 s, must still exit 0, and reports zero frames.
    auto run = RunClient("--stall --seconds 0.5", "TOVRA_TEST_CAMERA_FPS=100");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Field(run.out, "frames"), "0");
}

TEST(CameraHost, UnknownSizeIsRefused) {
    // 1920x1080 is not among the camera's formats, so the client exits with 1 and names the size
    // on stdout.
    auto run = RunClient("--size 1920x1080 --frames 1");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.out.find("no 1920x1080 format"), std::string::npos) << run.out;
}

}  // namespace
