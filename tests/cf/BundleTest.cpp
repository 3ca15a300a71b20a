// Bundles: the Info.plist is read from Contents and resources are found under Resources.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// Builds a file URL from a raw path. is_directory marks bundle folders.
CFURLRef UrlOf(const std::string& path, bool is_directory) {
    return CFURLCreateFromFileSystemRepresentation(nullptr,
                                                   reinterpret_cast<const UInt8*>(path.data()),
                                                   static_cast<CFIndex>(path.size()), is_directory);
}

std::string PathOf(CFURLRef url) {
    UInt8 buffer[1024];
    // Returns an empty string when the path does not fit in 1024 bytes, which makes a path
    // comparison fail rather than read garbage.
    if (!CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)) return "";
    return reinterpret_cast<char*>(buffer);
}

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Parents are listed before children, so each mkdir finds its parent. Every test starts
        // from the same empty bundle skeleton.
        for (const char* dir : {"/X.plugin", "/X.plugin/Contents", "/X.plugin/Contents/MacOS",
                                "/X.plugin/Contents/Resources"})
            ::mkdir((dir_.path() + dir).c_str(), 0755);
    }
    tovra::test::TempDir dir_{"cfbundle"};
};

// No X.so file is written, yet the test expects the executable URL, so that URL comes from the
// plist name alone. An unknown resource name gives null.
TEST_F(BundleTest, ReadsInfoPlistAndFindsResources) {
    dir_.Write("X.plugin/Contents/Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>com.tovra.x</string>"
               "<key>CFBundleExecutable</key><string>X.so</string>"
               "<key>CFPlugInFactories</key><dict><key>F</key><string>NewPlugIn</string></dict>"
               "</dict></plist>");
    dir_.Write("X.plugin/Contents/Resources/Helper", "#!/bin/sh\n", true);
    CFURLRef url = UrlOf(dir_ / "X.plugin", true);
    CFBundleRef bundle = CFBundleCreate(nullptr, url);
    ASSERT_NE(bundle, nullptr);
    EXPECT_TRUE(CFEqual(CFBundleGetIdentifier(bundle), CFSTR("com.tovra.x")));
    auto factories = static_cast<CFDictionaryRef>(
        CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFPlugInFactories")));
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(factories, CFSTR("F")), CFSTR("NewPlugIn")));
    CFURLRef executable = CFBundleCopyExecutableURL(bundle);
    EXPECT_EQ(PathOf(executable), dir_ / "X.plugin/Contents/MacOS/X.so");
    CFURLRef helper = CFBundleCopyResourceURL(bundle, CFSTR("Helper"), nullptr, nullptr);
    EXPECT_EQ(PathOf(helper), dir_ / "X.plugin/Contents/Resources/Helper");
    EXPECT_EQ(CFBundleCopyResourceURL(bundle, CFSTR("Missing"), nullptr, nullptr), nullptr);
    for (CFTypeRef value :
         {CFTypeRef(helper), CFTypeRef(executable), CFTypeRef(bundle), CFTypeRef(url)})
        CFRelease(value);
}

// A folder with no Info.plist still makes a bundle, but one with an empty info dictionary and no
// executable.
TEST_F(BundleTest, MissingInfoPlistGivesAnEmptyDictionary) {
    CFURLRef url = UrlOf(dir_ / "X.plugin", true);
    CFBundleRef bundle = CFBundleCreate(nullptr, url);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(CFDictionaryGetCount(CFBundleGetInfoDictionary(bundle)), 0);
    EXPECT_EQ(CFBundleCopyExecutableURL(bundle), nullptr);
    CFRelease(bundle);
    CFRelease(url);
}

// A truncated plist and a folder that does not exist must both make creation fail.
TEST_F(BundleTest, BrokenInfoPlistOrMissingFolderGivesNoBundle) {
    dir_.Write("X.plugin/Contents/Info.plist", "<plist><dict><key>k</key>");
    CFURLRef url = UrlOf(dir_ / "X.plugin", true);
    EXPECT_EQ(CFBundleCreate(nullptr, url), nullptr);
    CFURLRef missing = UrlOf(dir_ / "Nothing.plugin", true);
    EXPECT_EQ(CFBundleCreate(nullptr, missing), nullptr);
    CFRelease(missing);
    CFRelease(url);
}

// "../../" would resolve outside the bundle folder, so the test expects no executable URL at all.
TEST_F(BundleTest, ExecutableNameCannotLeaveTheBundle) {
    dir_.Write("X.plugin/Contents/Info.plist",
               "<plist><dict><key>CFBundleExecutable</key><string>../../evil.so</string></dict>"
               "</plist>");
    CFURLRef url = UrlOf(dir_ / "X.plugin", true);
    CFBundleRef bundle = CFBundleCreate(nullptr, url);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(CFBundleCopyExecutableURL(bundle), nullptr);
    CFRelease(bundle);
    CFRelease(url);
}

TEST_F(BundleTest, InfoPlistThatIsNotARegularFileGivesNoBundleWithoutWaiting) {
    // Opening a FIFO for reading blocks until a writer appears, so a reader that opens it blindly
    // would hang.
    ASSERT_EQ(::mkfifo((dir_ / "X.plugin/Contents/Info.plist").c_str(), 0644), 0);
    // In a child, so that a reader stuck on the FIFO fails the test instead of hanging it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code: 0 means creation refused the FIFO. _exit skips the
    // atexit handlers and test-framework teardown in the forked copy.
    if (child == 0) {
        CFURLRef url = UrlOf(dir_ / "X.plugin", true);
        ::_exit(CFBundleCreate(nullptr, url) == nullptr ? 0 : 1);
    }
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms for up to 10 seconds. Once the loop's waitpid has reaped the child, status
    // holds its exit state.
    while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After the child has been reaped, this waitpid returns -1, not 0. So the branch runs only
    // when the child is still alive, and then it is killed and reaped before the test fails.
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "reading the bundle hung on its FIFO";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
