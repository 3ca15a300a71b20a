// The staged plug-in loaded into this process as a camera-using program loads it, talking to a
// stand-in assistant served by the test: the factory and installation gate, the device's
// identity and property table, stream creation from the stream configuration and the stream's
// own properties.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <CoreMediaIO/CoreMediaIO.h>
#include <gtest/gtest.h>

#include "FakeAssistant.h"
#include "tests/support/TempDir.h"

namespace {

using namespace dalplugin_test;

// The installation test's answer can be forced: the plug-in's access() resolves to this one.
int gAccessErrno = 0;

}  // namespace

// Because this definition is in the test executable, the plug-in's calls to access reach it. When
// a forced errno is set and the path names the application folder, it fails with that errno.
// Otherwise it makes the system call directly, because calling access here would reach this
// function again.
extern "C" int access(const char* path, int mode) {
    if (gAccessErrno != 0 && std::strstr(path, "TovraWebcam.app")) {
        errno = gAccessErrno;
        return -1;
    }
    return int(syscall(SYS_faccessat, AT_FDCWD, path, mode, 0));
}

namespace {

// A path relative to the private folder. The tests expect the plug-in never to write a
// registration record there while a service is already answering.
constexpr char kServerRecord[] = "tovra/com.tovra.cmio.DPA.camera.server";

// Private root with the application folder, private runtime and configuration folders.
struct Environment {
    // Creates the application, runtime and configuration folders and points the environment at
    // them, so the plug-in only looks inside this private tree.
    Environment() : dir("dalplugin") {
        std::filesystem::create_directories(dir / "root/Applications/TovraWebcam.app");
        std::filesystem::create_directories(dir / "run");
        std::filesystem::create_directories(dir / "config");
        setenv("TOVRA_ROOT", (dir / "root").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    }
    tovra::test::TempDir dir;
};

// Built on first use and shared by every test in the process. SetUp calls it before the plug-in is
// loaded, so the variables are already set when the plug-in reads them.
Environment& Env() {
    static Environment env;
    return env;
}

using Factory = void* (*)(CFAllocatorRef, CFUUIDRef);

// The library is opened only once per process, through the static, and is never closed. The result
// is null if loading or the symbol lookup fails, and SetUp reports dlerror in that case.
Factory NewPlugIn() {
    static void* handle = dlopen(TOVRA_CAMERA_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    return handle ? reinterpret_cast<Factory>(dlsym(handle, "NewPlugIn")) : nullptr;
}

// Defaults to global scope and element 0, which most device and stream properties use here.
CMIOObjectPropertyAddress Addr(CMIOObjectPropertySelector s,
                               CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal,
                               CMIOObjectPropertyElement element = 0) {
    return {s, scope, element};
}

// One plug-in instance made by the factory, initialised and torn down by the test.
class LoadedPlugIn {
public:
    // Calls the factory without checking it, because SetUp has already asserted that it is
    // non-null. The returned reference can still be null, so tests assert Ref first.
    LoadedPlugIn() {
        ref_ = static_cast<CMIOHardwarePlugInRef>(NewPlugIn()(nullptr, kCMIOHardwarePlugInTypeID));
    }
    // Teardown runs only after an initialisation that succeeded; Release runs for any instance the
    // factory made.
    ~LoadedPlugIn() {
        if (!ref_) return;
        if (initialized_) (*ref_)->Teardown(ref_);
        (*ref_)->Release(ref_);
    }
    CMIOHardwarePlugInRef Ref() const { return ref_; }
    // Creates the plug-in object under the system object and hands its id to the plug-in.
    // initialized_ records success for the destructor.
    OSStatus Initialize() {
        CMIOObjectCreate(ref_, kCMIOObjectSystemObject, kCMIOPlugInClassID, &id_);
        OSStatus status = (*ref_)->InitializeWithObjectID(ref_, id_);
        initialized_ = status == 0;
        return status;
    }
    CMIOObjectID Id() const { return id_; }

    // Has room for 16 ids and trims to the bytes actually returned: used = 8 gives two ids. The
    // status is ignored, and a failure leaves used at 0, which gives an empty list.
    std::vector<CMIOObjectID> Owned(CMIOObjectID object) {
        std::vector<CMIOObjectID> ids(16);
        UInt32 used = 0;
        auto a = Addr(kCMIOObjectPropertyOwnedObjects);
        (*ref_)->ObjectGetPropertyData(ref_, object, &a, 0, nullptr,
                                       UInt32(ids.size() * sizeof(CMIOObjectID)), &used,
                                       ids.data());
        ids.resize(used / sizeof(CMIOObjectID));
        return ids;
    }
    // size defaults to one CFStringRef; a smaller value checks the plug-in's size validation.
    // Failure or a null string gives "". Text is converted into 256 bytes, and the string received
    // is released.
    std::string String(CMIOObjectID object, CMIOObjectPropertyAddress a, OSStatus* status = nullptr,
                       UInt32 size = sizeof(CFStringRef)) {
        CFStringRef s = nullptr;
        UInt32 used = 0;
        OSStatus st = (*ref_)->ObjectGetPropertyData(ref_, object, &a, 0, nullptr, size, &used, &s);
        if (status) *status = st;
        if (st != 0 || !s) return {};
        char text[256] = {};
        CFStringGetCString(s, text, sizeof(text), kCFStringEncodingUTF8);
        CFRelease(s);
        return text;
    }
    // The data size is always sizeof(T). An empty qualifier is passed as size 0 and a null
    // pointer.
    template <typename T>
    OSStatus Get(CMIOObjectID object, CMIOObjectPropertyAddress a, T& value,
                 std::vector<uint8_t> qualifier = {}) {
        UInt32 used = 0;
        return (*ref_)->ObjectGetPropertyData(ref_, object, &a, UInt32(qualifier.size()),
                                              qualifier.empty() ? nullptr : qualifier.data(),
                                              sizeof(T), &used, &value);
    }
    // Sets without a qualifier, with exactly sizeof(T) bytes.
    template <typename T>
    OSStatus Set(CMIOObjectID object, CMIOObjectPropertyAddress a, const T& value) {
        return (*ref_)->ObjectSetPropertyData(ref_, object, &a, 0, nullptr, sizeof(T), &value);
    }
    bool Has(CMIOObjectID object, CMIOObjectPropertyAddress a) {
        return (*ref_)->ObjectHasProperty(ref_, object, &a);
    }

private:
    CMIOHardwarePlugInRef ref_ = nullptr;
    CMIOObjectID id_ = 0;
    bool initialized_ = false;
};

class PlugInTest : public ::testing::Test {
protected:
    // Resets the forced access failure so a failing Gate case cannot affect later tests.
    void SetUp() override {
        Env();
        gAccessErrno = 0;
        ASSERT_NE(NewPlugIn(), nullptr) << dlerror();
    }
    bool Registered() { return std::filesystem::exists(Env().dir / kServerRecord); }
};

// An unknown type id and a null type id both give no instance, and no registration record appears.
TEST_F(PlugInTest, AnotherTypeGivesNoPlugInAndRegistersNothing) {
    CFUUIDRef other = CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                     13, 14, 15, 16);
    EXPECT_EQ(NewPlugIn()(nullptr, other), nullptr);
    EXPECT_EQ(NewPlugIn()(nullptr, nullptr), nullptr);
    EXPECT_FALSE(Registered());
}

// The factory only creates the instance; connecting to the assistant waits for Initialize, which
// connects once.
TEST_F(PlugInTest, AServedServiceIsNotRegisteredAgain) {
    FakeAssistant assistant;
    LoadedPlugIn plugIn;
    ASSERT_NE(plugIn.Ref(), nullptr);
    EXPECT_FALSE(Registered());
    EXPECT_EQ(assistant.Connects(), 0);  // the factory only looks; initialising connects
    ASSERT_EQ(plugIn.Initialize(), 0);
    EXPECT_EQ(assistant.Connects(), 1);
}

// One gate scenario: whether the application folder exists, the errno forced on the access check
// (0 for the real check), and the status Initialize must return.
struct GateCase {
    const char* name;
    bool application;
    int accessErrno;  // forced failure of the access test, 0 for the real answer
    OSStatus expected;
};

class Gate : public PlugInTest, public ::testing::WithParamInterface<GateCase> {};

// The inner scope tears the plug-in down before the folder and the forced errno are restored.
// Restoring them keeps later tests running against an installed application.
TEST_P(Gate, InitialisesOnlyWithTheApplication) {
    const GateCase& c = GetParam();
    const std::string app = Env().dir / "root/Applications/TovraWebcam.app";
    if (!c.application) std::filesystem::remove(app);
    gAccessErrno = c.accessErrno;
    FakeAssistant assistant;
    {
        LoadedPlugIn plugIn;
        ASSERT_NE(plugIn.Ref(), nullptr);
        EXPECT_EQ(plugIn.Initialize(), c.expected);
        EXPECT_EQ(assistant.Connects(), c.expected == 0 ? 1 : 0);
    }
    std::filesystem::create_directories(app);
    gAccessErrno = 0;
}

// Worked cases: "not_allowed_to_look" removes the folder but forces EPERM, and still initialises,
// so Connects is 1. "other_access_error" keeps the folder but forces EACCES, and fails with
// not-running, so Connects is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Gate,
    ::testing::Values(GateCase{"installed", true, 0, 0},
                      GateCase{"not_installed", false, 0, kCMIOHardwareNotRunningError},
                      GateCase{"not_allowed_to_look", false, EPERM, 0},
                      GateCase{"other_access_error", true, EACCES, kCMIOHardwareNotRunningError}),
    [](const auto& info) { return std::string(info.param.name); });

// Asking with 4 bytes, less than the size of a CFStringRef, must be refused with a bad-size
// status.
TEST_F(PlugInTest, PlugInAnswersItsName) {
    FakeAssistant assistant;
    LoadedPlugIn plugIn;
    ASSERT_EQ(plugIn.Initialize(), 0);
    EXPECT_EQ(plugIn.String(plugIn.Id(), Addr(kCMIOObjectPropertyName)),
              "com.tovra.cmio.DAL.camera");
    OSStatus status = 0;
    plugIn.String(plugIn.Id(), Addr(kCMIOObjectPropertyName), &status, 4);
    EXPECT_EQ(status, kCMIOHardwareBadPropertySizeError);
}

// guid 0x1A2B must appear in the UID as lowercase hex, "1a2b". Hog mode and device master come
// back as -1, as the assistant answers. Exclusive access is answered by the assistant, but reading
// it here must fail with illegal-operation.
TEST_F(PlugInTest, DeviceIdentityAndPropertyTable) {
    FakeAssistant assistant;
    assistant.guids = {0x1A2B};
    LoadedPlugIn p;
    ASSERT_EQ(p.Initialize(), 0);
    auto devices = p.Owned(p.Id());
    ASSERT_EQ(devices.size(), 1u);
    const CMIOObjectID d = devices[0];
    EXPECT_EQ(p.String(d, Addr(kCMIOObjectPropertyName)), "Tovra Webcam");
    EXPECT_EQ(p.String(d, Addr(kCMIOObjectPropertyManufacturer)), "Tovra");
    EXPECT_EQ(p.String(d, Addr(kCMIODevicePropertyDeviceUID)), "1a2b-TovraCamera");
    EXPECT_EQ(p.String(d, Addr(kCMIODevicePropertyModelUID)), "TovraCamera:0:0");
    UInt32 value = 0;
    EXPECT_EQ(p.Get(d, Addr(kCMIODevicePropertyTransportType), value), 0);
    EXPECT_EQ(value, kIOAudioDeviceTransportTypeBuiltIn);
    EXPECT_EQ(p.Get(d, Addr(kCMIODevicePropertySuspendedByUser), value), 0);
    EXPECT_EQ(value, 0u);
    SInt32 pid = 0;
    EXPECT_EQ(p.Get(d, Addr(kCMIODevicePropertyHogMode), pid), 0);
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(p.Get(d, Addr(kCMIODevicePropertyDeviceMaster), pid), 0);
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(p.Get(d, Addr(kCMIODevicePropertyExcludeNonDALAccess), value),
              kCMIOHardwareIllegalOperationError);
    EXPECT_EQ(p.Get(d, Addr(kCMIODevicePropertyDeviceIsAlive), value), 0);
    EXPECT_EQ(value, 1u);
    // None of these is reported at global scope. The linked-and-synced UID below is still answered
    // in input scope.
    for (CMIOObjectPropertySelector absent :
         {kCMIODevicePropertyLinkedAndSyncedCoreAudioDeviceUID,
          kCMIODevicePropertyLinkedCoreAudioDeviceUID, kCMIODevicePropertyPlugIn,
          kCMIODevicePropertyClientSyncDiscontinuity})
        EXPECT_FALSE(p.Has(d, Addr(absent))) << absent;
    EXPECT_EQ(p.String(d, Addr(kCMIODevicePropertyLinkedAndSyncedCoreAudioDeviceUID,
                               kCMIODevicePropertyScopeInput)),
              "Audio_BipBop_1");
}

// A value equal to the cached 0 sends nothing. A new value is forwarded once, as a single byte.
TEST_F(PlugInTest, SettingExclusiveAccessToItsCachedValueSendsNothing) {
    FakeAssistant assistant;
    assistant.excludeNonDALAccess = 0;
    LoadedPlugIn p;
    ASSERT_EQ(p.Initialize(), 0);
    const CMIOObjectID d = p.Owned(p.Id()).at(0);
    EXPECT_EQ(p.Set(d, Addr(kCMIODevicePropertyExcludeNonDALAccess), UInt32(0)), 0);
    EXPECT_TRUE(assistant.Sets().empty());
    EXPECT_EQ(p.Set(d, Addr(kCMIODevicePropertyExcludeNonDALAccess), UInt32(1)), 0);
    auto sets = assistant.Sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].address.selector, kCMIODevicePropertyExcludeNonDALAccess);
    EXPECT_EQ(sets[0].data, std::vector<uint8_t>{1});
}

struct ConfigurationCase {
    const char* name;
    std::vector<uint32_t> configuration;
    // The starting channel expected for each stream, in order.
    std::vector<UInt32> startingChannels;
};

class Configuration : public PlugInTest, public ::testing::WithParamInterface<ConfigurationCase> {};

// Worked case "two": {2, 3, 1} lists two streams of 3 and 1 channels, so they start at channels 1
// and 1 + 3 = 4. In case "none", {0} gives no streams.
TEST_P(Configuration, MakesOneStreamPerEntry) {
    const ConfigurationCase& c = GetParam();
    FakeAssistant assistant;
    assistant.streamConfiguration = c.configuration;
    LoadedPlugIn p;
    ASSERT_EQ(p.Initialize(), 0);
    auto devices = p.Owned(p.Id());
    ASSERT_EQ(devices.size(), 1u);
    auto streams = p.Owned(devices[0]);
    ASSERT_EQ(streams.size(), c.startingChannels.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        UInt32 channel = 0;
        EXPECT_EQ(p.Get(streams[i], Addr(kCMIOStreamPropertyStartingChannel), channel), 0);
        EXPECT_EQ(channel, c.startingChannels[i]);
        EXPECT_EQ(p.String(streams[i], Addr(kCMIOObjectPropertyName)), "Tovra Camera Stream");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Configuration,
                         ::testing::Values(ConfigurationCase{"none", {0}, {}},
                                           ConfigurationCase{"two", {2, 3, 1}, {1, 4}}),
                         [](const auto& info) { return std::string(info.param.name); });

// An 8-byte zero qualifier is accepted and a 3-byte one is refused. The only range is 30 to 30,
// matching the assistant's single frame rate. The range list is not settable, frame rates are
// absent, and the format list's size is one CFArrayRef.
TEST_F(PlugInTest, StreamOffersOneFrameRateRange) {
    FakeAssistant assistant;
    LoadedPlugIn p;
    ASSERT_EQ(p.Initialize(), 0);
    const CMIOObjectID s = p.Owned(p.Owned(p.Id()).at(0)).at(0);
    AudioValueRange range{};
    EXPECT_EQ(p.Get(s, Addr(kCMIOStreamPropertyFrameRateRanges), range, std::vector<uint8_t>(8, 0)),
              0);
    EXPECT_EQ(range.mMinimum, 30.0);
    EXPECT_EQ(range.mMaximum, 30.0);
    EXPECT_EQ(p.Get(s, Addr(kCMIOStreamPropertyFrameRateRanges), range, {1, 2, 3}),
              kCMIOHardwareBadPropertySizeError);
    Boolean settable = false;
    auto a = Addr(kCMIOStreamPropertyFrameRateRanges);
    EXPECT_EQ((*p.Ref())->ObjectIsPropertySettable(p.Ref(), s, &a, &settable),
              kCMIOHardwareIllegalOperationError);
    EXPECT_FALSE(p.Has(s, Addr(kCMIOStreamPropertyFrameRates)));
    UInt32 size = 0;
    auto formats = Addr(kCMIOStreamPropertyFormatDescriptions);
    EXPECT_EQ((*p.Ref())->ObjectGetPropertyDataSize(p.Ref(), s, &formats, 0, nullptr, &size), 0);
    EXPECT_EQ(size, sizeof(CFArrayRef));
}

// Index 1 is the assistant's second default format, whose id is 4. Choosing it must send one set
// to input scope, element 1, carrying 4 as four bytes with the low byte first.
TEST_F(PlugInTest, AFormatChoiceIsForwardedToTheAssistant) {
    FakeAssistant assistant;
    LoadedPlugIn p;
    ASSERT_EQ(p.Initialize(), 0);
    const CMIOObjectID s = p.Owned(p.Owned(p.Id()).at(0)).at(0);
    CFArrayRef list = nullptr;
    ASSERT_EQ(p.Get(s, Addr(kCMIOStreamPropertyFormatDescriptions), list), 0);
    ASSERT_EQ(CFArrayGetCount(list), 2);
    auto hd = static_cast<CMFormatDescriptionRef>(CFArrayGetValueAtIndex(list, 1));
    EXPECT_EQ(p.Set(s, Addr(kCMIOStreamPropertyFormatDescription), hd), 0);
    CFRelease(list);
    auto sets = assistant.Sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].address.selector, kCMIOStreamPropertyFormatDescription);
    EXPECT_EQ(sets[0].address.scope, kCMIODevicePropertyScopeInput);
    EXPECT_EQ(sets[0].address.element, 1u);
    EXPECT_EQ(sets[0].data, (std::vector<uint8_t>{4, 0, 0, 0}));
}

// A request the assistant leaves unanswered fails with a status after a bounded wait; once the
// assistant answers again, so does the plug-in.
TEST_F(PlugInTest, AnUnansweredRequestFailsAndThePlugInStaysUsable) {
    // While stalled, the request stays unread and the plug-in must give up with MACH_RCV_TIMED_OUT
    // within 30 s. After Stall(false), the queued stale request may also be served, so only the
    // last recorded set is checked.
    FakeAssistant assistant;
    LoadedPlugIn p;
    ASSERT_EQ(p.Initialize(), 0);
    const CMIOObjectID d = p.Owned(p.Id()).at(0);
    const auto exclude = Addr(kCMIODevicePropertyExcludeNonDALAccess);
    assistant.Stall(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p.Set(d, exclude, UInt32(1)), OSStatus(MACH_RCV_TIMED_OUT));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    assistant.Stall(false);
    EXPECT_EQ(p.Set(d, exclude, UInt32(1)), 0);
    ASSERT_FALSE(assistant.Sets().empty());
    EXPECT_EQ(assistant.Sets().back().data, std::vector<uint8_t>{1});
}

// The notification is handled on this thread's run loop, which is pumped in 10 ms slices up to 200
// times until the count changes. 5121 listed twice must give one new device. The second
// notification reaches the plug-in only if it registered a port again after the first, because
// NotifyDeviceStates empties its list. 5121 is 0x1401, hence the UID.
TEST_F(PlugInTest, ADeviceStatesNotificationAddsTheNewDevice) {
    FakeAssistant assistant;
    LoadedPlugIn p;
    ASSERT_EQ(p.Initialize(), 0);
    ASSERT_EQ(p.Owned(p.Id()).size(), 1u);
    assistant.guids = {5120, 5121, 5121};  // listed twice: one device
    assistant.NotifyDeviceStates();
    for (int i = 0; i < 200 && p.Owned(p.Id()).size() != 2; ++i)
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true);
    EXPECT_EQ(p.Owned(p.Id()).size(), 2u);
    assistant.guids = {5121};
    assistant.NotifyDeviceStates();
    for (int i = 0; i < 200 && p.Owned(p.Id()).size() != 1; ++i)
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true);
    auto devices = p.Owned(p.Id());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(p.String(devices[0], Addr(kCMIODevicePropertyDeviceUID)), "1401-TovraCamera");
}

// Answers from the assistant are another process's data: what does not fit is refused, the
// program goes on.
struct MalformedCase {
    const char* name;
    std::vector<uint64_t> guids;
    std::vector<uint32_t> configuration;
    std::vector<FrameFormat> formats;
    // The status Initialize must return; the device count is checked only when this is 0.
    OSStatus initialize;
    size_t devices;
};

class Malformed : public PlugInTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, AnswerIsRefused) {
    const MalformedCase& c = GetParam();
    FakeAssistant assistant;
    assistant.guids = c.guids;
    assistant.streamConfiguration = c.configuration;
    assistant.formats = c.formats;
    LoadedPlugIn p;
    EXPECT_EQ(p.Initialize(), c.initialize);
    if (c.initialize == 0) {
        EXPECT_EQ(p.Owned(p.Id()).size(), c.devices);
    }
}

// A single valid format with id 0, used by every case that does not test formats.
const std::vector<FrameFormat> kGood{{0, kCodecYUVS, 640, 480}};

// Worked cases: 17 device entries make the whole initialisation fail with bad size. {3, 1}
// announces three streams but lists one, so initialisation succeeds and the device is left out.
// The stream, format-size, codec and format-count cases likewise drop the device without failing
// Initialize.
INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    ::testing::Values(
        MalformedCase{"well_formed", {5120}, {1, 1}, kGood, 0, 1},
        MalformedCase{"too_many_devices",
                      std::vector<uint64_t>(17, 7),
                      {1, 1},
                      kGood,
                      kCMIOHardwareBadPropertySizeError,
                      0},
        MalformedCase{"configuration_count_disagrees", {5120}, {3, 1}, kGood, 0, 0},
        MalformedCase{"too_many_streams", {5120}, std::vector<uint32_t>(18, 1), kGood, 0, 0},
        MalformedCase{
            "format_size_not_its_types", {5120}, {1, 1}, {{0, kCodecYUVS, 4000, 4000}}, 0, 0},
        MalformedCase{"unknown_codec", {5120}, {1, 1}, {{0, FourCC("avc1"), 640, 480}}, 0, 0},
        MalformedCase{
            "too_many_formats", {5120}, {1, 1}, std::vector<FrameFormat>(65, kGood[0]), 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
