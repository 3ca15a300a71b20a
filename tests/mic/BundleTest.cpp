// The staged plug-in as the audio host loads it: the factory's installation gate and type check,
// the bundle's icon, and the box's acquired flag kept in the host's storage file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/host/LoadedDriver.h"
#include "platform/audio/host/StorageHost.h"
#include "tests/ui/TestEnv.h"

namespace {

using Factory = void* (*)(CFAllocatorRef, CFUUIDRef);

const std::string& StagedRoot() {
    static const std::string root = std::getenv("TOVRA_ROOT") ? std::getenv("TOVRA_ROOT") : "";
    return root;
}

std::string PlugInPath() {
    return StagedRoot() + "/Library/Audio/Plug-Ins/HAL/TovraMic.driver/Contents/MacOS/TovraMic.so";
}

// A host for one load of the plug-in. It lives as long as the test program: the plug-in may
// still notify it from its queues after the test that made it.
StorageHost& NewHost(const std::string& path) {
    static std::vector<std::unique_ptr<StorageHost>> hosts;
    hosts.push_back(std::make_unique<StorageHost>(path, false));
    return *hosts.back();
}

Factory LoadFactory() {
    void* lib = dlopen(PlugInPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<Factory>(dlsym(lib, "TovraMic_Create")) : nullptr;
}

CFUUIDRef Uuid(const CFUUIDBytes& b) {
    return CFUUIDGetConstantUUIDWithBytes(nullptr, b.byte0, b.byte1, b.byte2, b.byte3, b.byte4,
                                          b.byte5, b.byte6, b.byte7, b.byte8, b.byte9, b.byte10,
                                          b.byte11, b.byte12, b.byte13, b.byte14, b.byte15);
}

TEST(MicBundle, FactoryNeedsTheApplicationAndThePlugInType) {
    const Factory factory = LoadFactory();
    ASSERT_NE(factory, nullptr) << dlerror();
    setenv("TOVRA_ROOT", StagedRoot().c_str(), 1);
    EXPECT_NE(factory(nullptr, Uuid(kAudioServerPlugInTypeUUIDBytes)), nullptr);
    EXPECT_EQ(factory(nullptr, Uuid(kAudioServerPlugInDriverInterfaceUUIDBytes)), nullptr);
    EXPECT_EQ(factory(nullptr, nullptr), nullptr);
    // A tree without the application: no microphone.
    setenv("TOVRA_ROOT", uitest::MakeTempDir("noapp").c_str(), 1);
    EXPECT_EQ(factory(nullptr, Uuid(kAudioServerPlugInTypeUUIDBytes)), nullptr);
    setenv("TOVRA_ROOT", StagedRoot().c_str(), 1);
}

TEST(MicBundle, IconIsTheBundlesResource) {
    StorageHost& host = NewHost(uitest::MakeTempDir("icon") + "/storage.plist");
    LoadedDriver driver;
    ASSERT_TRUE(driver.Load(PlugInPath(), host.Ref())) << driver.Error();
    CFURLRef url = nullptr;
    ASSERT_EQ(driver.Get(3, kAudioDevicePropertyIcon, &url, sizeof url), 0);
    ASSERT_NE(url, nullptr);
    char path[4096] = {};
    ASSERT_TRUE(
        CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(path), sizeof path));
    CFRelease(url);
    const std::string p = path;
    const std::string tail = "TovraMic.driver/Contents/Resources/DeviceIcon.icns";
    ASSERT_GE(p.size(), tail.size());
    EXPECT_EQ(p.substr(p.size() - tail.size()), tail);
    struct stat st {};
    EXPECT_EQ(stat(path, &st), 0);
}

TEST(MicBundle, ReleasedBoxStaysReleasedInTheStorageFile) {
    const std::string file = uitest::MakeTempDir("storage") + "/storage.plist";
    {
        StorageHost& host = NewHost(file);
        LoadedDriver driver;
        ASSERT_TRUE(driver.Load(PlugInPath(), host.Ref())) << driver.Error();
        const UInt32 released = 0;
        ASSERT_EQ(driver.Set(2, kAudioBoxPropertyAcquired, &released, sizeof released), 0);
    }
    StorageHost& host = NewHost(file);  // a new audio server process reads the file
    LoadedDriver driver;
    ASSERT_TRUE(driver.Load(PlugInPath(), host.Ref())) << driver.Error();
    UInt32 acquired = 7;
    EXPECT_EQ(driver.Get(2, kAudioBoxPropertyAcquired, &acquired, sizeof acquired), 0);
    EXPECT_EQ(acquired, 0u);
    AudioObjectID devices[2] = {};
    UInt32 bytes = 99;
    EXPECT_EQ(driver.Get(1, kAudioPlugInPropertyDeviceList, devices, sizeof devices, &bytes), 0);
    EXPECT_EQ(bytes, 0u);
    const UInt32 acquire = 1;
    EXPECT_EQ(driver.Set(2, kAudioBoxPropertyAcquired, &acquire, sizeof acquire), 0);
}

}  // namespace
