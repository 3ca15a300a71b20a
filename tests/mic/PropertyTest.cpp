// Every property of every object: presence, settability, the size answers, values and errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "DriverCalls.h"

using namespace mictest;

namespace {

// Short names for the three scopes the rows and cases use.
constexpr UInt32 kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr UInt32 kIn = kAudioObjectPropertyScopeInput;
constexpr UInt32 kOut = kAudioObjectPropertyScopeOutput;

// Each test reloads the driver, so values a test changes, such as the box name or a mute, do not
// carry over to the next.
class Properties : public ::testing::Test {
protected:
    void SetUp() override { Reload(host); }
    // Lives as long as the process: notices from a finished test may still arrive.
    TestHost& host = SharedHost();
};

struct Row {
    AudioObjectID object;
    const char* selector;
    UInt32 scope;
    bool settable;
    // The size query may answer more than a get returns. Device "nsr#" answers 32 bytes (two
    // 16-byte ranges), though a get returns 16. "pfta" answers 112 (two 56-byte ranged
    // descriptions), and device "ownd" global answers 32 (eight ids) while its list holds four.
    UInt32 size;  // what the size query answers
};

// Every listed property: it exists, is settable as listed and answers the listed size.
const Row kRows[] = {
    // plug-in
    {1, "bcls", kGlobal, false, 4},
    {1, "clas", kGlobal, false, 4},
    {1, "stdv", kGlobal, false, 4},
    {1, "lmak", kGlobal, false, 8},
    {1, "box#", kGlobal, false, 4},
    {1, "dev#", kGlobal, false, 4},
    {1, "ownd", kGlobal, false, 8},
    {1, "rsrc", kGlobal, false, 8},
    // box
    {2, "bcls", kGlobal, false, 4},
    {2, "clas", kGlobal, false, 4},
    {2, "stdv", kGlobal, false, 4},
    {2, "lnam", kGlobal, true, 8},
    {2, "lmod", kGlobal, false, 8},
    {2, "lmak", kGlobal, false, 8},
    {2, "ownd", kGlobal, false, 0},
    {2, "iden", kGlobal, true, 4},
    {2, "snum", kGlobal, false, 8},
    {2, "fwvn", kGlobal, false, 8},
    {2, "buid", kGlobal, false, 8},
    {2, "tran", kGlobal, false, 4},
    {2, "bhau", kGlobal, false, 4},
    {2, "bhvi", kGlobal, false, 4},
    {2, "bhmi", kGlobal, false, 4},
    {2, "bpro", kGlobal, false, 4},
    {2, "bxon", kGlobal, true, 4},
    {2, "bxof", kGlobal, false, 4},
    {2, "bdv#", kGlobal, false, 4},
    // device; lists answer the sizes of a model with both directions and two rates
    {3, "bcls", kGlobal, false, 4},
    {3, "clas", kGlobal, false, 4},
    {3, "stdv", kGlobal, false, 4},
    {3, "lnam", kGlobal, false, 8},
    {3, "lmak", kGlobal, false, 8},
    {3, "uid ", kGlobal, false, 8},
    {3, "muid", kGlobal, false, 8},
    {3, "tran", kGlobal, false, 4},
    {3, "akin", kGlobal, false, 4},
    {3, "clkd", kGlobal, false, 4},
    {3, "livn", kGlobal, false, 4},
    {3, "goin", kGlobal, false, 4},
    {3, "hidn", kGlobal, false, 4},
    {3, "icon", kGlobal, false, 8},
    {3, "nsrt", kGlobal, true, 8},
    {3, "nsr#", kGlobal, false, 32},
    {3, "ring", kGlobal, false, 4},
    {3, "stm#", kGlobal, false, 8},
    {3, "stm#", kIn, false, 4},
    {3, "stm#", kOut, false, 4},
    {3, "ownd", kGlobal, false, 32},
    {3, "ownd", kIn, false, 16},
    {3, "ownd", kOut, false, 16},
    {3, "ctrl", kGlobal, false, 24},
    {3, "dflt", kIn, false, 4},
    {3, "sflt", kIn, false, 4},
    {3, "ltnc", kIn, false, 4},
    {3, "saft", kIn, false, 4},
    {3, "dch2", kIn, false, 8},
    {3, "srnd", kIn, false, 52},
    {3, "dflt", kOut, false, 4},
    {3, "sflt", kOut, false, 4},
    {3, "ltnc", kOut, false, 4},
    {3, "saft", kOut, false, 4},
    {3, "dch2", kOut, false, 8},
    {3, "srnd", kOut, false, 52},
    // input stream
    {4, "bcls", kGlobal, false, 4},
    {4, "clas", kGlobal, false, 4},
    {4, "stdv", kGlobal, false, 4},
    {4, "ownd", kGlobal, false, 0},
    {4, "sact", kGlobal, true, 4},
    {4, "sdir", kGlobal, false, 4},
    {4, "term", kGlobal, false, 4},
    {4, "schn", kGlobal, false, 4},
    {4, "ltnc", kGlobal, false, 4},
    {4, "pft ", kGlobal, true, 40},
    {4, "sfmt", kGlobal, true, 40},
    {4, "pfta", kGlobal, false, 112},
    {4, "sfma", kGlobal, false, 112},
    // output stream
    {8, "sact", kGlobal, true, 4},
    {8, "sdir", kGlobal, false, 4},
    {8, "pft ", kGlobal, true, 40},
    {8, "sfma", kGlobal, false, 112},
    // volume controls
    {5, "bcls", kGlobal, false, 4},
    {5, "clas", kGlobal, false, 4},
    {5, "stdv", kGlobal, false, 4},
    {5, "ownd", kGlobal, false, 0},
    {5, "cscp", kGlobal, false, 4},
    {5, "celm", kGlobal, false, 4},
    {5, "lcsv", kGlobal, true, 4},
    {5, "lcdv", kGlobal, true, 4},
    {5, "lcdr", kGlobal, false, 16},
    {5, "lcsd", kGlobal, false, 4},
    {5, "lcds", kGlobal, false, 4},
    {9, "lcsv", kGlobal, true, 4},
    // mute controls
    {6, "bcls", kGlobal, false, 4},
    {6, "clas", kGlobal, false, 4},
    {6, "stdv", kGlobal, false, 4},
    {6, "ownd", kGlobal, false, 0},
    {6, "cscp", kGlobal, false, 4},
    {6, "celm", kGlobal, false, 4},
    {6, "bcvl", kGlobal, true, 4},
    {10, "bcvl", kGlobal, true, 4},
    // data source controls
    {7, "bcls", kGlobal, false, 4},
    {7, "clas", kGlobal, false, 4},
    {7, "stdv", kGlobal, false, 4},
    {7, "ownd", kGlobal, false, 0},
    {7, "cscp", kGlobal, false, 4},
    {7, "celm", kGlobal, false, 4},
    {7, "scai", kGlobal, false, 4},
    {7, "scci", kGlobal, true, 4},
    {11, "scci", kGlobal, true, 4},
};

UInt32 Sel(const char* s) {
    return Code(s);
}

// settable is seeded with the opposite of the expected answer, so a call that succeeds without
// writing it still fails. SCOPED_TRACE names the object, selector and scope of each failing row.
TEST_F(Properties, EveryListedPropertyIsPresentSettableAsListedAndSized) {
    for (const Row& r : kRows) {
        SCOPED_TRACE(std::to_string(r.object) + " " + r.selector + " " + CodeText(r.scope));
        const AudioObjectPropertyAddress a = Addr(Sel(r.selector), r.scope);
        EXPECT_TRUE(NullAudio_HasProperty(Driver(), r.object, 0, &a));
        Boolean settable = !r.settable;
        EXPECT_EQ(NullAudio_IsPropertySettable(Driver(), r.object, 0, &a, &settable), 0);
        EXPECT_EQ(bool(settable), r.settable);
        const Answer size = Size(r.object, a);
        EXPECT_EQ(size.status, 0);
        EXPECT_EQ(size.size, r.size);
    }
}

// Each case is a selector that exists elsewhere but not on this object or scope: "dflt" and "srnd"
// exist on device 3 only in input and output scope, and "lcsv" only on controls 5 and 9. Every
// entry point must answer unknown property.
TEST_F(Properties, UnlistedSelectorsAndScopesAreUnknown) {
    struct Case {
        AudioObjectID object;
        const char* selector;
        UInt32 scope;
    } cases[] = {{1, "lnam", kGlobal}, {2, "goin", kGlobal}, {3, "dflt", kGlobal},
                 {3, "srnd", kGlobal}, {4, "lcsv", kGlobal}, {5, "bcvl", kGlobal},
                 {6, "scci", kGlobal}, {7, "lcsv", kGlobal}, {3, "zzzz", kIn}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.object) + " " + c.selector);
        const AudioObjectPropertyAddress a = Addr(Sel(c.selector), c.scope);
        EXPECT_FALSE(NullAudio_HasProperty(Driver(), c.object, 0, &a));
        Boolean settable = false;
        EXPECT_EQ(NullAudio_IsPropertySettable(Driver(), c.object, 0, &a, &settable),
                  kAudioHardwareUnknownPropertyError);
        EXPECT_EQ(Size(c.object, a).status, kAudioHardwareUnknownPropertyError);
        UInt32 v = 0;
        EXPECT_EQ(Get(c.object, a, &v, 4).status, kAudioHardwareUnknownPropertyError);
        EXPECT_EQ(Set(c.object, a, v), kAudioHardwareUnknownPropertyError);
    }
}

TEST_F(Properties, ForeignDriverAndObjectsAreBadObjects) {
    AudioServerPlugInDriverInterface* other = nullptr;
    // A reference to a null interface pointer that is not the driver's own reference: the driver
    // must refuse it as a bad object before reading anything through it.
    auto foreign = reinterpret_cast<AudioServerPlugInDriverRef>(&other);
    const AudioObjectPropertyAddress a = Addr(kAudioObjectPropertyClass);
    UInt32 v = 0, size = 0;
    EXPECT_EQ(NullAudio_GetPropertyData(foreign, 1, 0, &a, 0, nullptr, 4, &size, &v),
              kAudioHardwareBadObjectError);
    // Ids 0, 12 and 1000 lie outside the objects 1 to 11 that the property rows use.
    for (AudioObjectID id : {0u, 12u, 1000u}) {
        EXPECT_FALSE(NullAudio_HasProperty(Driver(), id, 0, &a));
        EXPECT_EQ(Get(id, a, &v, 4).status, kAudioHardwareBadObjectError);
        EXPECT_EQ(Size(id, a).status, kAudioHardwareBadObjectError);
        EXPECT_EQ(Set(id, a, v), kAudioHardwareBadObjectError);
    }
    EXPECT_EQ(NullAudio_StartIO(foreign, 3, 0), kAudioHardwareBadObjectError);
    EXPECT_EQ(NullAudio_StartIO(Driver(), 2, 0), kAudioHardwareBadObjectError);
    // Clients are added only on device 3. A configuration change is accepted only at 48000, and
    // devices can be neither created nor destroyed.
    EXPECT_EQ(NullAudio_AddDeviceClient(Driver(), 4, nullptr), kAudioHardwareBadObjectError);
    EXPECT_EQ(NullAudio_AddDeviceClient(Driver(), 3, nullptr), 0);
    EXPECT_EQ(NullAudio_PerformDeviceConfigurationChange(Driver(), 3, 44100, nullptr),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(NullAudio_PerformDeviceConfigurationChange(Driver(), 3, 48000, nullptr), 0);
    EXPECT_EQ(NullAudio_CreateDevice(Driver(), nullptr, nullptr, nullptr),
              kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(NullAudio_DestroyDevice(Driver(), 3), kAudioHardwareUnsupportedOperationError);
}

TEST_F(Properties, ClassesOwnersAndConstants) {
    struct Case {
        AudioObjectID object;
        const char* selector;
        UInt32 value;
    } cases[] = {
        {1, "bcls", Code("aobj")},
        {1, "clas", Code("aplg")},
        {1, "stdv", 0},
        {2, "clas", Code("abox")},
        {2, "stdv", 1},
        {2, "tran", Code("virt")},
        {2, "bhau", 1},
        {2, "bxon", 1},
        {3, "clas", Code("adev")},
        {3, "stdv", 1},
        {3, "livn", 1},
        {3, "goin", 0},
        {3, "ring", 3840},
        {4, "clas", Code("astr")},
        {4, "stdv", 3},
        {4, "sdir", 1},
        {8, "sdir", 0},
        {4, "term", Code("micr")},
        {8, "term", Code("spkr")},
        {4, "schn", 1},
        {4, "sact", 1},
        {5, "bcls", Code("levl")},
        {5, "clas", Code("vlme")},
        {5, "cscp", Code("inpt")},
        {9, "cscp", Code("outp")},
        {6, "bcls", Code("togl")},
        {10, "clas", Code("mute")},
        {7, "bcls", Code("slct")},
        {11, "clas", Code("dsrc")},
        {7, "scci", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.object) + " " + c.selector);
        // v is seeded with 0xFFFF so a value left unwritten is caught even where the expected
        // value is 0.
        UInt32 v = 0xFFFF;
        const Answer r = Get(c.object, Addr(Sel(c.selector)), &v, 4);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.size, 4u);
        EXPECT_EQ(v, c.value);
    }
}

std::string Text(AudioObjectID object, UInt32 selector, UInt32 scope = kGlobal) {
    CFStringRef s = nullptr;
    if (Get(object, Addr(selector, scope), &s, sizeof s).status != 0 || !s) return "<none>";
    char buffer[256] = {};
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(s);
    return buffer;
}

TEST_F(Properties, Strings) {
    EXPECT_EQ(Text(1, Code("lmak")), "Apple Inc.");
    EXPECT_EQ(Text(1, Code("rsrc")), "");
    EXPECT_EQ(Text(2, Code("lnam")), "Null Box");
    EXPECT_EQ(Text(2, Code("lmod")), "Null Model");
    EXPECT_EQ(Text(2, Code("snum")), "00000001");
    EXPECT_EQ(Text(2, Code("fwvn")), "1.0");
    EXPECT_EQ(Text(2, Code("buid")), "TovraMicBox_UID");
    EXPECT_EQ(Text(3, Code("lnam")), "DeviceName");
    EXPECT_EQ(Text(3, Code("lmak")), "ManufacturerName");
    EXPECT_EQ(Text(3, Code("uid ")), "TovraMicDevice_UID");
    EXPECT_EQ(Text(3, Code("muid")), "TovraMicDevice_ModelUID");
    // A string needs room for a whole reference.
    CFStringRef s = nullptr;
    // Four bytes cannot hold a whole CFStringRef pointer on a 64-bit build, so the size check
    // refuses the get.
    EXPECT_EQ(Get(3, Addr(Code("uid ")), &s, 4).status, kAudioHardwareBadPropertySizeError);
}

TEST_F(Properties, ListsAndScopes) {
    using V = std::vector<AudioObjectID>;
    EXPECT_EQ(List(1, Addr(Code("box#"))), V{2});
    EXPECT_EQ(List(1, Addr(Code("dev#"))), V{3});
    EXPECT_EQ(List(1, Addr(Code("ownd"))), (V{2, 3}));
    EXPECT_EQ(List(2, Addr(Code("bdv#"))), V{3});
    EXPECT_EQ(List(3, Addr(Code("akin"))), V{3});
    EXPECT_EQ(List(3, Addr(Code("stm#"))), V{4});
    EXPECT_EQ(List(3, Addr(Code("stm#"), kIn)), V{4});
    EXPECT_EQ(List(3, Addr(Code("stm#"), kOut)), V{});
    EXPECT_EQ(List(3, Addr(Code("ownd"))), (V{4, 5, 6, 7}));
    EXPECT_EQ(List(3, Addr(Code("ownd"), kOut)), V{});
    EXPECT_EQ(List(3, Addr(Code("ownd"), kAudioObjectPropertyScopePlayThrough)), V{});
    // Device "ctrl" lists all six controls, 5, 6, 7 on the input side and 9, 10, 11, while device
    // "ownd" global lists the stream 4 and the controls 5 to 7.
    EXPECT_EQ(List(3, Addr(Code("ctrl"))), (V{5, 6, 7, 9, 10, 11}));
    // A list is cut to the whole items that fit.
    EXPECT_EQ(List(3, Addr(Code("ctrl")), 12), (V{5, 6, 7}));
    // A 14-byte capacity gives 3 slots; the driver writes 12 bytes, and the 2 leftover bytes take
    // no partial id.
    EXPECT_EQ(List(3, Addr(Code("ctrl")), 14), (V{5, 6, 7}));
    EXPECT_EQ(List(3, Addr(Code("dch2"), kIn)), (V{1, 2}));
    EXPECT_EQ(List(7, Addr(Code("scai"))), V{0});
    EXPECT_EQ(List(4, Addr(Code("ownd"))), V{});
}

// The nominal rate is one 8-byte Float64, and a 4-byte buffer is refused. The range list returns a
// single 16-byte range of 48000 to 48000.
TEST_F(Properties, RatesFormatsAndLayout) {
    Float64 rate = 0;
    EXPECT_EQ(Get(3, Addr(Code("nsrt")), &rate, 8).size, 8u);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(Get(3, Addr(Code("nsrt")), &rate, 4).status, kAudioHardwareBadPropertySizeError);
    AudioValueRange ranges[2] = {};
    EXPECT_EQ(Get(3, Addr(Code("nsr#")), ranges, sizeof ranges).size, 16u);
    EXPECT_EQ(ranges[0].mMinimum, 48000.0);
    EXPECT_EQ(ranges[0].mMaximum, 48000.0);

    AudioStreamBasicDescription f{};
    EXPECT_EQ(Get(4, Addr(Code("sfmt")), &f, sizeof f).size, 40u);
    EXPECT_EQ(f.mSampleRate, 48000.0);
    EXPECT_EQ(f.mFormatID, Code("lpcm"));
    EXPECT_EQ(f.mFormatFlags, 9u);
    EXPECT_EQ(f.mBytesPerPacket, 8u);
    EXPECT_EQ(f.mFramesPerPacket, 1u);
    // 8 bytes per frame and per packet come from 2 channels of 32-bit samples, one frame per
    // packet.
    EXPECT_EQ(f.mBytesPerFrame, 8u);
    EXPECT_EQ(f.mChannelsPerFrame, 2u);
    EXPECT_EQ(f.mBitsPerChannel, 32u);
    AudioStreamRangedDescription avail[2] = {};
    // Output stream 8 returns one 56-byte ranged description into room for two.
    EXPECT_EQ(Get(8, Addr(Code("pfta")), avail, sizeof avail).size, 56u);
    EXPECT_EQ(avail[0].mFormat.mFormatID, Code("lpcm"));
    EXPECT_EQ(avail[0].mSampleRateRange.mMaximum, 48000.0);

    AudioChannelLayoutStereo layout{};
    // 52 bytes is the 12-byte header (tag, bitmap, count) plus two 20-byte channel descriptions;
    // 51 bytes leaves the second description incomplete and is refused.
    EXPECT_EQ(Get(3, Addr(Code("srnd"), kIn), &layout, sizeof layout).size, 52u);
    EXPECT_EQ(layout.mChannelLayoutTag, 0u);
    EXPECT_EQ(layout.mChannelBitmap, 0u);
    EXPECT_EQ(layout.mNumberChannelDescriptions, 2u);
    EXPECT_EQ(layout.mChannelDescriptions[0].mChannelLabel, 1u);
    EXPECT_EQ(layout.mChannelDescriptions[1].mChannelLabel, 2u);
    EXPECT_EQ(Get(3, Addr(Code("srnd"), kIn), &layout, 51).status,
              kAudioHardwareBadPropertySizeError);
}

TEST_F(Properties, TranslateUids) {
    CFStringRef device = CFSTR("TovraMicDevice_UID"), box = CFSTR("TovraMicBox_UID");
    CFStringRef other = CFSTR("SomethingElse");
    AudioObjectID id = 99;
    // The qualifier is one CFStringRef. A matching UID yields its object id, device 3 or box 2; an
    // unknown UID, or a device UID given to "uidb", yields id 0 with status 0, not an error.
    EXPECT_EQ(Get(1, Addr(Code("uidd")), &id, 4, sizeof device, &device).status, 0);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(Get(1, Addr(Code("uidd")), &id, 4, sizeof other, &other).status, 0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(Get(1, Addr(Code("uidb")), &id, 4, sizeof box, &box).status, 0);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(Get(1, Addr(Code("uidb")), &id, 4, sizeof device, &device).status, 0);
    EXPECT_EQ(id, 0u);
    // The qualifier must be one string reference.
    EXPECT_EQ(Get(1, Addr(Code("uidd")), &id, 4).status, kAudioHardwareBadPropertySizeError);
    // A missing qualifier, or a 4-byte one that cannot hold a reference, is refused with bad size.
    EXPECT_EQ(Get(1, Addr(Code("uidd")), &id, 4, 4, &device).status,
              kAudioHardwareBadPropertySizeError);
}

TEST_F(Properties, SettersCheckSizesAndValues) {
    const Float64 bad = 44100.0, good = 48000.0;
    EXPECT_EQ(Set(3, Addr(Code("nsrt")), bad), kAudioHardwareIllegalOperationError);
    host.Clear();
    // Setting the rate the device already has succeeds and sends no notice; a 4-byte UInt32 rate
    // is refused for its size.
    EXPECT_EQ(Set(3, Addr(Code("nsrt")), good), 0);
    EXPECT_TRUE(host.Notices(3).empty());
    EXPECT_EQ(Set(3, Addr(Code("nsrt")), UInt32(48000)), kAudioHardwareBadPropertySizeError);

    AudioStreamBasicDescription f = micplugin::kStreamFormat;
    // The load format is accepted on both streams, whether set through "sfmt" or "pft ". A changed
    // rate is an illegal operation, while a changed format id or channel count is an unsupported
    // format; 39 bytes, one short of the 40-byte description, is a bad size.
    EXPECT_EQ(Set(4, Addr(Code("sfmt")), f), 0);
    EXPECT_EQ(Set(8, Addr(Code("pft ")), f), 0);
    f.mSampleRate = 44100.0;
    EXPECT_EQ(Set(4, Addr(Code("sfmt")), f), kAudioHardwareIllegalOperationError);
    f = micplugin::kStreamFormat;
    f.mFormatID = Code("aac ");
    EXPECT_EQ(Set(4, Addr(Code("pft ")), f), kAudioDeviceUnsupportedFormatError);
    f = micplugin::kStreamFormat;
    f.mChannelsPerFrame = 1;
    EXPECT_EQ(Set(4, Addr(Code("sfmt")), f), kAudioDeviceUnsupportedFormatError);
    const AudioObjectPropertyAddress format = Addr(Code("sfmt"));
    EXPECT_EQ(NullAudio_SetPropertyData(Driver(), 4, 0, &format, 0, nullptr, 39, &f),
              kAudioHardwareBadPropertySizeError);

    // Only item 0 may be selected. Mute takes exactly 4 bytes and "bxon" exactly 4, so 2- and
    // 8-byte values are refused.
    EXPECT_EQ(Set(7, Addr(Code("scci")), UInt32(0)), 0);
    EXPECT_EQ(Set(7, Addr(Code("scci")), UInt32(1)), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(Set(6, Addr(Code("bcvl")), UInt16(1)), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(Set(2, Addr(Code("bxon")), UInt64(1)), kAudioHardwareBadPropertySizeError);
    // Nothing is settable on the plug-in, and a null value is refused.
    EXPECT_EQ(Set(1, Addr(Code("dev#")), UInt32(0)), kAudioHardwareUnknownPropertyError);
    // A null value pointer with a correct size of 4 is refused as an illegal operation.
    const AudioObjectPropertyAddress mute = Addr(Code("bcvl"));
    EXPECT_EQ(NullAudio_SetPropertyData(Driver(), 6, 0, &mute, 0, nullptr, 4, nullptr),
              kAudioHardwareIllegalOperationError);
}

// Each case leaves exactly one required pointer null: the size out-pointer, the address, the size
// answer, the settable answer, or the interface out-pointer.
TEST_F(Properties, NullArgumentsAreRefused) {
    const AudioObjectPropertyAddress a = Addr(kAudioObjectPropertyClass);
    UInt32 v = 0;
    EXPECT_EQ(NullAudio_GetPropertyData(Driver(), 1, 0, &a, 0, nullptr, 4, nullptr, &v),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(NullAudio_GetPropertyData(Driver(), 1, 0, nullptr, 0, nullptr, 4, &v, &v),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(NullAudio_GetPropertyDataSize(Driver(), 1, 0, &a, 0, nullptr, nullptr),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(NullAudio_IsPropertySettable(Driver(), 1, 0, &a, nullptr),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(NullAudio_QueryInterface(Driver(), IUnknownUUIDBytes, nullptr),
              kAudioHardwareIllegalOperationError);
}

TEST_F(Properties, ItemName) {
    UInt32 item = 0;
    CFStringRef name = nullptr;
    // The qualifier is a 4-byte item id and the 8-byte answer is a CFStringRef. Item 0 has a name
    // and item 1 is refused; an 8-byte qualifier or none at all is a bad size.
    ASSERT_EQ(Get(7, Addr(Code("scin")), &name, 8, 4, &item).status, 0);
    char text[64] = {};
    CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8);
    EXPECT_STREQ(text, "Tovra Webcam Audio");
    CFRelease(name);
    item = 1;
    EXPECT_EQ(Get(7, Addr(Code("scin")), &name, 8, 4, &item).status,
              kAudioHardwareIllegalOperationError);
    const UInt64 wide = 0;
    EXPECT_EQ(Get(11, Addr(Code("scin")), &name, 8, 8, &wide).status,
              kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(Get(11, Addr(Code("scin")), &name, 8).status, kAudioHardwareBadPropertySizeError);
}

TEST_F(Properties, BoxNameIsSetAndNotified) {
    host.Clear();
    // Setting the name the box already has sends no notice; a real change sends exactly one "lnam"
    // notice on object 2; a null string is refused.
    EXPECT_EQ(Set(2, Addr(Code("lnam")), CFSTR("Null Box")), 0);
    EXPECT_TRUE(host.Notices(2).empty());
    EXPECT_EQ(Set(2, Addr(Code("lnam")), CFSTR("Desk")), 0);
    EXPECT_EQ(Text(2, Code("lnam")), "Desk");
    ASSERT_EQ(host.Notices(2).size(), 1u);
    EXPECT_EQ(host.Notices(2)[0].selector, Code("lnam"));
    EXPECT_EQ(Set(2, Addr(Code("lnam")), CFStringRef(nullptr)),
              kAudioHardwareIllegalOperationError);
}

TEST_F(Properties, MuteActiveAndNotices) {
    host.Clear();
    // Any nonzero mute value is stored as 1. Mute control 10 keeps its own value, and repeating
    // the same value sends no second notice, so each object gets exactly one notice.
    EXPECT_EQ(Set(6, Addr(Code("bcvl")), UInt32(7)), 0);
    EXPECT_EQ(Value<UInt32>(6, Addr(Code("bcvl"))), 1u);
    EXPECT_EQ(Value<UInt32>(10, Addr(Code("bcvl"))), 0u);
    EXPECT_EQ(Set(6, Addr(Code("bcvl")), UInt32(1)), 0);  // the same: no notice
    // Deactivating output stream 8 leaves input stream 4 active and sends one "sact" notice on
    // object 8.
    EXPECT_EQ(Set(8, Addr(Code("sact")), UInt32(0)), 0);
    EXPECT_EQ(Value<UInt32>(8, Addr(Code("sact"))), 0u);
    EXPECT_EQ(Value<UInt32>(4, Addr(Code("sact"))), 1u);
    ASSERT_EQ(host.Notices(6).size(), 1u);
    EXPECT_EQ(host.Notices(6)[0].selector, Code("bcvl"));
    ASSERT_EQ(host.Notices(8).size(), 1u);
    EXPECT_EQ(host.Notices(8)[0].selector, Code("sact"));
}

TEST_F(Properties, ComInterface) {
    LPVOID out = nullptr;
    // Both supported interfaces hand back the driver reference itself; a type UUID is not an
    // interface and gets E_NOINTERFACE.
    EXPECT_EQ(NullAudio_QueryInterface(Driver(), IUnknownUUIDBytes, &out), S_OK);
    EXPECT_EQ(out, Driver());
    EXPECT_EQ(NullAudio_QueryInterface(Driver(), kAudioServerPlugInDriverInterfaceUUIDBytes, &out),
              S_OK);
    EXPECT_EQ(NullAudio_QueryInterface(Driver(), kAudioServerPlugInTypeUUIDBytes, &out),
              E_NOINTERFACE);
    // AddRef answering 3 means the count was 2 after the two successful queries. Three releases
    // bring it to 0, and a fourth leaves it at 0.
    EXPECT_EQ(NullAudio_AddRef(Driver()), 3u);
    EXPECT_EQ(NullAudio_Release(Driver()), 2u);
    EXPECT_EQ(NullAudio_Release(Driver()), 1u);
    EXPECT_EQ(NullAudio_Release(Driver()), 0u);
    EXPECT_EQ(NullAudio_Release(Driver()), 0u);  // stops at 0
    // The interface table's entries are the same functions the tests call by name, so host calls
    // through the table reach the code tested here.
    AudioServerPlugInDriverInterface* table = *Driver();
    EXPECT_EQ(table->_reserved, nullptr);
    EXPECT_EQ(table->QueryInterface, NullAudio_QueryInterface);
    EXPECT_EQ(table->GetPropertyData, NullAudio_GetPropertyData);
    EXPECT_EQ(table->EndIOOperation, NullAudio_EndIOOperation);
}

TEST_F(Properties, IconNeedsTheBundle) {
    // Linked into a test program the driver has no bundle around it.
    CFURLRef url = nullptr;
    // Without a bundle to find the icon in, the get fails with the unspecified error rather than
    // returning a null URL.
    EXPECT_EQ(Get(3, Addr(Code("icon")), &url, sizeof url).status, kAudioHardwareUnspecifiedError);
}

}  // namespace
