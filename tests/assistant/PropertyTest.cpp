// The device's properties and format catalogue, with the segment's format table 1280 x 720 and
// 1920 x 1080 (and entries the camera must not offer).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "AssistantHarness.h"

namespace assistant_test {
namespace {

// Copies the object representation of v byte for byte, in native order, to build expected answers
// and Set payloads.
template <typename T>
std::vector<uint8_t> BytesOf(const T& v) {
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

// Decodes a returned region into an array of T, for answers such as property addresses, control
// changes and frame rates.
template <typename T>
std::vector<T> Values(const VMRegion& r) {
    std::vector<T> out;
    ReadArray(r.Bytes(), out);
    return out;
}

class AssistantProperties : public ::testing::Test {
protected:
    void SetUp() override {
        // The writer's table lists 1280 x 720, 1280 x 1024, 640 x 480 and 1920 x 1080; the format
        // list below offers only types 4 and 5, for 1280 x 720 and 1920 x 1080.
        h.AttachWriter({{1280, 720}, {1280, 1024}, {640, 480}, {1920, 1080}});
        // An entry of another pixel format is not offered either.
        h.Writer().GetSegment()->formats[2].pixelFormat = CamSharedMem::kPixelBGR;
        // The service starts after the writer is attached and its table edited, so the assistant
        // sees the edited table.
        service = h.Start();
        ASSERT_TRUE(MACH_PORT_VALID(service));
        client = std::make_unique<Client>(service);
        ASSERT_TRUE(client->Connected());
    }

    // A receive right for notifications, owned by the test.
    mach_port_t NotificationPort() {
        mach_port_t p = MACH_PORT_NULL;
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &p);
        // Each receive right is recorded so TearDown drops it.
        ports.push_back(p);
        return p;
    }
    // Counts notifications waiting on `port` (all are sent before the request is answered).
    int Pending(mach_port_t port) {
        int n = 0;
        alignas(8) uint8_t buffer[128];
        auto* m = reinterpret_cast<mach_msg_header_t*>(buffer);
        // The timeout is zero, so the loop drains only messages already queued and stops at the
        // first empty receive; a message larger than 128 bytes also ends the count.
        while (mach_msg(m, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof(buffer), port, 0,
                        MACH_PORT_NULL) == MACH_MSG_SUCCESS)
            ++n;
        return n;
    }
    // Asks with wildcards for every address changed after `time` and decodes the answer into
    // `out`; the returned count is ignored. With MACH_PORT_NULL the tests use it as a plain query.
    kern_return_t Register(mach_port_t port, uint64_t time, std::vector<PropertyAddress>& out) {
        VMRegion r;
        uint32_t count = 0;
        const kern_return_t kr = CMIODPASampleGetProperties(
            client->Port(), port, kGuid, time,
            {kWildcardSelector, kWildcardScope, kWildcardElement}, r, count);
        out = Values<PropertyAddress>(r);
        return kr;
    }

    void TearDown() override {
        for (mach_port_t p : ports)
            mach_port_mod_refs(mach_task_self(), p, MACH_PORT_RIGHT_RECEIVE, -1);
    }

    Harness h;
    mach_port_t service = MACH_PORT_NULL;
    std::unique_ptr<Client> client;
    std::vector<mach_port_t> ports;
};

struct GetCase {
    const char* name;
    uint32_t selector, scope, element;
    // Extra bytes sent with the Get; empty for most cases.
    std::vector<uint8_t> qualifier;
    int32_t status;
    std::vector<uint8_t> answer;  // compared when status is 0
};

// Answers are compared byte for byte, so a wrong size or order fails as surely as a wrong value.
TEST_F(AssistantProperties, GetTable) {
    const uint32_t five = 5, zero = 0;
    // A Get that fails returns the status listed, and its answer field stays empty. The cases also
    // cover an unknown selector, device element 1 and stream element 2.
    const std::vector<GetCase> cases = {
        {"slay inpt",
         Selector::kStreamConfiguration,
         kScopeInput,
         0,
         {},
         0,
         BytesOf(std::array<uint32_t, 2>{1, 1})},
        {"slay outp",
         Selector::kStreamConfiguration,
         kScopeOutput,
         0,
         {},
         0,
         BytesOf(std::array<uint32_t, 2>{1, 1})},
        {"gone", Selector::kDeviceIsRunningSomewhere, kScopeGlobal, 0, {}, 0, {0}},
        {"oink", Selector::kHogMode, kScopeGlobal, 0, {}, 0, BytesOf(int32_t(-1))},
        {"pmnh", Selector::kDeviceMaster, kScopeGlobal, 0, {}, 0, BytesOf(int32_t(-1))},
        {"ixna", Selector::kExcludeNonDALAccess, kScopeGlobal, 0, {}, 0, {0}},
        {"pmcs", Selector::kClientSyncDiscontinuity, kScopeGlobal, 0, {}, 0, {0}},
        {"pfta in 'pfta' order",
         Selector::kFormatDescriptions,
         kScopeInput,
         1,
         {},
         0,
         BytesOf(std::array<FrameFormat, 2>{FrameFormat{4, kCodecYUVS, 1280, 720},
                                            FrameFormat{5, kCodecYUVS, 1920, 1080}})},
        {"pft  starts at an offered format, as 640 x 480 is not",
         Selector::kFormatDescription,
         kScopeInput,
         0,
         {},
         0,
         BytesOf(uint32_t(4))},
        {"nfr# of 5", Selector::kFrameRates, kScopeInput, 1, BytesOf(five), 0, BytesOf(30.0)},
        {"nfr# of 0 (not offered)",
         Selector::kFrameRates,
         kScopeInput,
         1,
         BytesOf(zero),
         Status::kUnknownProperty,
         {}},
        {"nfr# of the current type", Selector::kFrameRates, kScopeInput, 1, {}, 0, BytesOf(30.0)},
        {"nfrt", Selector::kFrameRate, kScopeInput, 1, {}, 0, BytesOf(30.0)},
        {"pmn1", Selector::kNoDataTimeoutInMSec, kScopeInput, 1, {}, 0, BytesOf(uint32_t(250))},
        {"pmn3", Selector::kNoDataEventCount, kScopeInput, 1, {}, 0, BytesOf(uint32_t(0))},
        {"deck", Selector::kDeck, kScopeInput, 1, {}, 0, BytesOf(StreamDeck{0, 0, 0})},
        {"unknown selector", FourCC("abcd"), kScopeGlobal, 0, {}, Status::kUnknownProperty, {}},
        {"device address, element 1",
         Selector::kHogMode,
         kScopeGlobal,
         1,
         {},
         Status::kUnknownProperty,
         {}},
        {"stream element 2", Selector::kFrameRate, kScopeInput, 2, {}, Status::kBadStream, {}},
    };
    for (const GetCase& c : cases) {
        SCOPED_TRACE(c.name);
        VMRegion r;
        // ASSERT stops at the first wrong status, since the answer of a failed Get would be
        // meaningless.
        ASSERT_EQ(client->Get(c.selector, c.scope, c.element, r, c.qualifier), c.status);
        if (c.status == 0) {
            EXPECT_EQ(std::vector<uint8_t>(r.Bytes().begin(), r.Bytes().end()), c.answer);
        }
    }
}

struct SetCase {
    const char* name;
    uint32_t selector, scope, element;
    std::vector<uint8_t> data;
    int32_t status;
};

// A Set of the wrong size is refused with kBadPropertySize. The Device Master selector takes a
// four-byte int32, and a frame rate is an eight-byte double. The Exclude Non-DAL Access value
// answered in a single byte in GetTable and is refused here at four bytes.
TEST_F(AssistantProperties, SetTable) {
    const std::vector<SetCase> cases = {
        {"pmnh of 2 bytes",
         Selector::kDeviceMaster,
         kScopeGlobal,
         0,
         {1, 2},
         Status::kBadPropertySize},
        {"ixna of 4 bytes",
         Selector::kExcludeNonDALAccess,
         kScopeGlobal,
         0,
         {1, 0, 0, 0},
         Status::kBadPropertySize},
        {"nfrt of 4 bytes",
         Selector::kFrameRate,
         kScopeInput,
         1,
         {0, 0, 0, 0},
         Status::kBadPropertySize},
        {"gone is not settable",
         Selector::kDeviceIsRunningSomewhere,
         kScopeGlobal,
         0,
         {1},
         Status::kUnknownProperty},
        {"pft  to a type not offered keeps the format", Selector::kFormatDescription, kScopeInput,
         1, BytesOf(uint32_t(2)), 0},
        {"pft  above 12 keeps the format", Selector::kFormatDescription, kScopeInput, 1,
         BytesOf(uint32_t(13)), 0},
        {"nfrt 60 is accepted and changes nothing", Selector::kFrameRate, kScopeInput, 1,
         BytesOf(60.0), 0},
        {"pmn2 500", Selector::kDeviceSyncTimeoutInMSec, kScopeInput, 1, BytesOf(uint32_t(500)), 0},
    };
    // Every case runs; a failure names its case, and the check goes on with the remaining cases.
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client->Set(c.selector, c.scope, c.element, c.data), c.status);
    }
    // The accepted but ignored Sets left the rate at 30 and the type at 4.
    EXPECT_EQ(client->GetValue<double>(Selector::kFrameRate, kScopeInput, 1), 30.0);
    EXPECT_EQ(client->GetValue<uint32_t>(Selector::kFormatDescription, kScopeInput, 1), 4u);
    VMRegion r;
    // The sync timeout was stored as given: four bytes holding 500.
    ASSERT_EQ(client->Get(Selector::kDeviceSyncTimeoutInMSec, kScopeInput, 1, r), 0);
    EXPECT_EQ(r.Size(), 4u);
    EXPECT_EQ(Values<uint32_t>(r), std::vector<uint32_t>{500});
}

TEST_F(AssistantProperties, FormatChoiceReachesTheSegment) {
    const CamSharedMem::VideoFormat before = h.Writer().GetCurrentVideoFormat();
    // Type 3 is not offered: the Set answers 0, but neither the segment's width nor the current
    // type changes.
    ASSERT_EQ(client->Set(Selector::kFormatDescription, kScopeInput, 1, BytesOf(uint32_t(3))), 0);
    EXPECT_EQ(h.Writer().GetCurrentVideoFormat().width, before.width);
    EXPECT_EQ(client->GetValue<uint32_t>(Selector::kFormatDescription, kScopeInput, 1), 4u);
    EXPECT_EQ(before.width, 1280);  // the offered format it started with

    // Type 5 is offered, and choosing it is written into the segment's current format: 1920 x 1080
    // at 30 frames per second, YUYV.
    ASSERT_EQ(client->Set(Selector::kFormatDescription, kScopeInput, 1, BytesOf(uint32_t(5))), 0);
    const CamSharedMem::VideoFormat f = h.Writer().GetCurrentVideoFormat();
    EXPECT_EQ(f.width, 1920);
    EXPECT_EQ(f.height, 1080);
    EXPECT_EQ(f.frameRate, 30.0f);
    EXPECT_EQ(f.pixelFormat, CamSharedMem::kPixelYUYV);
    VMRegion rates;
    ASSERT_EQ(client->Get(Selector::kFrameRates, kScopeInput, 1, rates), 0);
    EXPECT_EQ(Values<double>(rates), std::vector<double>{30.0});

    // Setting the current type again touches no change time.
    const uint64_t after = mach_absolute_time() + 1;
    ASSERT_EQ(client->Set(Selector::kFormatDescription, kScopeInput, 1, BytesOf(uint32_t(5))), 0);
    std::vector<PropertyAddress> changed;
    ASSERT_EQ(Register(MACH_PORT_NULL, after, changed), 0);
    EXPECT_TRUE(changed.empty());
}

TEST_F(AssistantProperties, WildcardQueryAnswersEveryChangedAddress) {
    std::vector<PropertyAddress> changed;
    // Time 0 returns every address changed since the start.
    ASSERT_EQ(Register(MACH_PORT_NULL, 0, changed), 0);
    auto has = [&](uint32_t s, uint32_t scope, uint32_t e) {
        return std::any_of(changed.begin(), changed.end(), [&](const PropertyAddress& a) {
            return a.selector == s && a.scope == scope && a.element == e;
        });
    };
    for (uint32_t s : {Selector::kHogMode, Selector::kDeviceMaster, Selector::kExcludeNonDALAccess,
                       Selector::kDeviceIsRunningSomewhere})
        EXPECT_TRUE(has(s, kScopeGlobal, 0)) << s;
    EXPECT_TRUE(has(Selector::kStreamConfiguration, kScopeInput, 0));
    EXPECT_TRUE(has(Selector::kStreamConfiguration, kScopeOutput, 0));
    for (uint32_t s : {Selector::kFormatDescriptions, Selector::kFormatDescription,
                       Selector::kFrameRates, Selector::kFrameRate, Selector::kNoDataTimeoutInMSec,
                       Selector::kNoDataEventCount, Selector::kDeviceSyncTimeoutInMSec,
                       Selector::kDeckFrameNumber, Selector::kDeck, Selector::kDeckCueing})
        EXPECT_TRUE(has(s, kScopeInput, 1)) << s;
    // 16 addresses: four in global scope, two stream configurations and ten on input element 1.
    // The exact count also shows that nothing else is reported, such as the Client Sync
    // Discontinuity address.
    EXPECT_EQ(changed.size(), 16u);
}

TEST_F(AssistantProperties, ExclusiveAccessNotifiesOnce) {
    std::vector<PropertyAddress> changed;
    const mach_port_t first = NotificationPort();
    // Registration with a real port; the first change of Exclude Non-DAL Access to 1 sends exactly
    // one notification there.
    ASSERT_EQ(Register(first, 0, changed), 0);
    ASSERT_EQ(client->Set(Selector::kExcludeNonDALAccess, kScopeGlobal, 0, {1}, true), 0);
    EXPECT_EQ(Pending(first), 1);

    // The same value again: no notification, so the next registration is still there for the
    // next change.
    const mach_port_t second = NotificationPort();
    ASSERT_EQ(Register(second, 0, changed), 0);
    // Repeating value 1 changes nothing, so the second port receives nothing yet.
    ASSERT_EQ(client->Set(Selector::kExcludeNonDALAccess, kScopeGlobal, 0, {1}, true), 0);
    EXPECT_EQ(Pending(second), 0);
    // A change to another property reaches the second port, proving its registration survived the
    // repeated Set.
    ASSERT_EQ(client->Set(Selector::kClientSyncDiscontinuity, kScopeGlobal, 0, {1}, true), 0);
    EXPECT_EQ(Pending(second), 1);
    EXPECT_EQ(client->GetValue<uint8_t>(Selector::kExcludeNonDALAccess), 1);
}

TEST_F(AssistantProperties, ControlsListAndRS422) {
    VMRegion xml;
    // The control list is a property-list document whose array is empty.
    ASSERT_EQ(CMIODPASampleGetControlList(client->Port(), kGuid, xml), 0);
    const std::string text(static_cast<const char*>(xml.Data()), xml.Size());
    EXPECT_NE(text.find("<plist"), std::string::npos);
    EXPECT_NE(text.find("<array/>"), std::string::npos);

    VMRegion changes;
    uint32_t count = 0;
    ASSERT_EQ(CMIODPASampleGetControls(client->Port(), MACH_PORT_NULL, kGuid, 0, changes, count),
              0);
    const auto c = Values<ControlChanges>(changes);
    // Two control changes are reported, for control IDs 2 and 3 in that order.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].controlID, 2u);
    EXPECT_EQ(c[1].controlID, 3u);
    uint32_t value = 0;
    // An unknown control ID such as 9 is unsupported, while control 2 accepts the Set.
    EXPECT_EQ(CMIODPASampleSetControl(client->Port(), kGuid, 9, 1, value),
              Status::kUnsupportedOperation);
    EXPECT_EQ(CMIODPASampleSetControl(client->Port(), kGuid, 2, 1, value), 0);

    // The answer never exceeds the response length asked for.
    const uint8_t command[3] = {9, 8, 7};
    // Worked cases: asking 0 gives 0 bytes, asking 2 gives 2, and asking 4 or 16 gives 4. The
    // region is as long as asked, and the filled bytes count 1, 2, 3, 4.
    for (uint32_t asked : {0u, 2u, 4u, 16u}) {
        SCOPED_TRACE(asked);
        VMRegion response;
        // Preset to 99 so the check proves the call overwrote it.
        uint32_t actual = 99;
        ASSERT_EQ(CMIODPASampleProcessRS422Command(client->Port(), kGuid, command, asked, response,
                                                   actual),
                  0);
        EXPECT_EQ(actual, std::min(asked, 4u));
        EXPECT_EQ(response.Size(), asked);
        for (uint32_t i = 0; i < actual; ++i)
            EXPECT_EQ(static_cast<const uint8_t*>(response.Data())[i], i + 1);
    }
}

}  // namespace
}  // namespace assistant_test
