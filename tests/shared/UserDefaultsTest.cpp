// Per-program defaults: where they live, what they keep, and that a damaged file does no harm.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "defaults/UserDefaults.h"

using defaults::UserDefaults;
namespace fs = std::filesystem;

namespace {

// Fixture that gives each test a fresh temporary config root: SetUp points XDG_CONFIG_HOME at it,
// so every store the tests open lands under root/tovra, and TearDown deletes the whole tree
// afterwards.
class Defaults : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
        // rather than a pointer to a string literal.
        char dir[] = "/tmp/tovra-defaults-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        // The third argument 1 overwrites any inherited XDG_CONFIG_HOME, so the tests never read
        // or write the real user settings.
        setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root); }
    // Writes text straight into the store file of domain "dom" without going through UserDefaults,
    // so tests can present hand-made or damaged contents; binary mode keeps every byte as given.
    void WriteFile(const std::string& text) {
        fs::create_directories(root + "/tovra");
        std::ofstream(root + "/tovra/dom.conf", std::ios::binary) << text;
    }
    std::string root;
};

}  // namespace

// Round trip: values set on one store are expected in a freshly opened store only after
// Synchronize. A key stored as false still counts as present, and a value holding '=' signs must
// come back unchanged.
TEST_F(Defaults, ValuesSurviveSynchronize) {
    auto store = UserDefaults::ForDomain("dom");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Path(), root + "/tovra/dom.conf");
    EXPECT_FALSE(store->BoolForKey("Image640x480"));
    store->SetBool("Image640x480", true);
    store->SetBool("Image1280x720", false);
    store->SetString("name", "some value = with equals");
    ASSERT_TRUE(store->Synchronize());

    auto again = UserDefaults::ForDomain("dom");
    EXPECT_TRUE(again->BoolForKey("Image640x480"));
    EXPECT_FALSE(again->BoolForKey("Image1280x720"));
    EXPECT_TRUE(again->HasKey("Image1280x720"));
    EXPECT_EQ(again->StringForKey("name"), "some value = with equals");
    // Removal is also expected to reach the file only through Synchronize; the third ForDomain
    // call reads the rewritten file.
    again->RemoveKey("name");
    ASSERT_TRUE(again->Synchronize());
    EXPECT_FALSE(UserDefaults::ForDomain("dom")->HasKey("name"));
}

TEST_F(Defaults, DomainsAreSeparate) {
    auto a = UserDefaults::ForDomain("TovraWebcam");
    a->SetBool("k", true);
    ASSERT_TRUE(a->Synchronize());
    EXPECT_FALSE(UserDefaults::ForDomain("TovraAssistant")->BoolForKey("k"));
    EXPECT_TRUE(UserDefaults::ForDomain("TovraWebcam")->BoolForKey("k"));
}

// The standard domain is expected to be the running program's name, which for this test binary is
// test_user_defaults.
TEST_F(Defaults, StandardUsesTheProgramsName) {
    EXPECT_EQ(UserDefaults::ProgramDomain(), "test_user_defaults");
    auto store = UserDefaults::Standard();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Path(), root + "/tovra/test_user_defaults.conf");
}

// With XDG_CONFIG_HOME unset, the directory falls back to HOME/.config/tovra; with neither
// variable set, Directory is empty and Standard gives null. The saved HOME is put back at the end,
// and a HOME that was unset comes back as an empty string.
TEST_F(Defaults, HomeIsTheFallback) {
    unsetenv("XDG_CONFIG_HOME");
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", root.c_str(), 1);
    EXPECT_EQ(UserDefaults::Directory(), root + "/.config/tovra");
    unsetenv("HOME");
    EXPECT_EQ(UserDefaults::Directory(), "");
    EXPECT_EQ(UserDefaults::Standard(), nullptr);
    setenv("HOME", home.c_str(), 1);
}

// Each of these names is refused: empty, dot, dot-dot, any name containing a slash, and a name
// with a space, so none of them can form a path outside the defaults directory.
TEST_F(Defaults, BadDomainNamesAreRefused) {
    for (const char* bad : {"", ".", "..", "a/b", "../x", "sp ace"})
        EXPECT_EQ(UserDefaults::ForDomain(bad), nullptr) << bad;
}

// A damaged file still opens: the valid first line is read even though malformed lines follow it.
// Reading stops at a size limit, so the key placed after the 100000-character run is never seen,
// and the store can still be written back.
TEST_F(Defaults, DamagedFileIsTolerated) {
    std::string text = "Image640x480=true\ngarbage line\n=novalue\n\xff\xfe=\x01\n";
    text += std::string(100000, 'x');  // far beyond any real store
    text += "\nImage1920x1080=true\n";
    WriteFile(text);
    auto store = UserDefaults::ForDomain("dom");
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->BoolForKey("Image640x480"));
    EXPECT_FALSE(store->BoolForKey("Image1920x1080"));  // past the read limit
    store->SetBool("Image1280x720", true);
    EXPECT_TRUE(store->Synchronize());
}

// Of these values, 1, true and YES read as true; 0, false, an unrecognised word and the missing
// key g all read as false.
TEST_F(Defaults, TruthValues) {
    WriteFile("a=1\nb=true\nc=YES\nd=0\ne=false\nf=maybe\n");
    auto store = UserDefaults::ForDomain("dom");
    for (const char* key : {"a", "b", "c"})
        EXPECT_TRUE(store->BoolForKey(key)) << key;
    for (const char* key : {"d", "e", "f", "g"})
        EXPECT_FALSE(store->BoolForKey(key)) << key;
}

// The setters drop a key that contains '=' or a newline, a value that contains a newline, and a
// 200-character key. Nothing changes, so Synchronize succeeds without creating a file at all.
TEST_F(Defaults, UnstorableKeysAndValuesAreIgnored) {
    auto store = UserDefaults::ForDomain("dom");
    store->SetString("a=b", "x");
    store->SetString("line\nbreak", "x");
    store->SetString("ok", "two\nlines");
    store->SetString(std::string(200, 'k'), "x");
    EXPECT_FALSE(store->HasKey("a=b"));
    EXPECT_FALSE(store->HasKey("ok"));
    ASSERT_TRUE(store->Synchronize());
    EXPECT_FALSE(fs::exists(root + "/tovra/dom.conf"));  // nothing changed, nothing written
}

// After Synchronize the directory must hold only dom.conf, so no temporary file is left. The key
// that was already in the file must also survive next to the new one.
TEST_F(Defaults, WriteReplacesTheFileAtomically) {
    WriteFile("old=true\n");
    auto store = UserDefaults::ForDomain("dom");
    store->SetBool("new", true);
    ASSERT_TRUE(store->Synchronize());
    int files = 0;
    for (auto& entry : fs::directory_iterator(root + "/tovra")) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);  // no temporary left behind
    auto again = UserDefaults::ForDomain("dom");
    EXPECT_TRUE(again->BoolForKey("old"));
    EXPECT_TRUE(again->BoolForKey("new"));
}

// With the directory at mode 0500 (read and search, no write), Synchronize is expected to fail,
// except for root, which the kernel lets write anyway. The mode is restored so that TearDown can
// remove the tree.
TEST_F(Defaults, UnwritableDirectoryFailsSynchronize) {
    fs::create_directories(root + "/tovra");
    chmod((root + "/tovra").c_str(), 0500);
    auto store = UserDefaults::ForDomain("dom");
    store->SetBool("k", true);
    bool root_user = geteuid() == 0;  // root writes anyway
    EXPECT_EQ(store->Synchronize(), root_user);
    chmod((root + "/tovra").c_str(), 0700);
}
