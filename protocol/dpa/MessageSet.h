// The camera plug-in <-> assistant message set: records, message layouts and constants.
// Both the assistant (server routines) and the plug-in (user stubs) use these definitions, so
// every byte offset is stated once here and checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <mach/message.h>
#include <mach/ndr.h>

namespace CMIO::DPA::Sample {

// Four-character codes as the camera framework spells them ('who?' == 0x77686F3F).
constexpr uint32_t FourCC(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// ---- Records -----------------------------------------------------------------------------

inline constexpr size_t kRegistryPathSize = 512;

struct DeviceState {
    uint64_t guid;
    char registryPath[kRegistryPathSize];  // always NUL-terminated
};

// Same layout as the camera framework's object property address.
struct PropertyAddress {
    uint32_t selector;
    uint32_t scope;
    uint32_t element;
};

struct ControlChanges {
    uint32_t controlID;
    uint32_t valueChanged;  // 0 or 1
    uint32_t rangeChanged;  // 0 or 1
};

using FrameType = uint32_t;

struct FrameFormat {
    FrameType frameType;
    uint32_t codecType;
    uint32_t width;
    uint32_t height;
};

// CoreMedia's time and sample timing layouts as they travel in a frame message.
struct TimeRecord {
    int64_t value;
    int32_t timescale;
    uint32_t flags;
    int64_t epoch;
};

struct TimingRecord {
    TimeRecord duration;
    TimeRecord presentationTimeStamp;
    TimeRecord decodeTimeStamp;
};

// Value of the 'deck' stream property.
struct StreamDeck {
    uint32_t status;
    uint32_t state;
    uint32_t state2;
};

// The registry path of a received state, never read past its field even when the sender left
// it unterminated.
std::string_view RegistryPathOf(const DeviceState& state);

static_assert(sizeof(DeviceState) == 520 && offsetof(DeviceState, registryPath) == 8);
static_assert(sizeof(PropertyAddress) == 12 && offsetof(PropertyAddress, scope) == 4 &&
              offsetof(PropertyAddress, element) == 8);
static_assert(sizeof(ControlChanges) == 12 && offsetof(ControlChanges, valueChanged) == 4 &&
              offsetof(ControlChanges, rangeChanged) == 8);
static_assert(sizeof(FrameFormat) == 16 && offsetof(FrameFormat, codecType) == 4 &&
              offsetof(FrameFormat, width) == 8 && offsetof(FrameFormat, height) == 12);
static_assert(sizeof(TimeRecord) == 24 && offsetof(TimeRecord, timescale) == 8 &&
              offsetof(TimeRecord, flags) == 12 && offsetof(TimeRecord, epoch) == 16);
static_assert(sizeof(TimingRecord) == 72 && offsetof(TimingRecord, presentationTimeStamp) == 24 &&
              offsetof(TimingRecord, decodeTimeStamp) == 48);
static_assert(sizeof(StreamDeck) == 12);

// ---- Frame types -------------------------------------------------------------------------

inline constexpr FrameType kMaxFrameType = 12;
inline constexpr uint32_t kCodecYUVS = FourCC("yuvs");  // 8-bit 4:2:2, Y0 Cb Y1 Cr

struct FrameSize {
    uint32_t width;
    uint32_t height;
};

// Picture size of a frame type; {0, 0} for a value the assistant does not know.
FrameSize FrameSizeOf(FrameType type);
// Bytes of one 'yuvs' picture of that type (2 bytes a pixel); 0 for an unknown type.
uint32_t FrameBytesOf(FrameType type);

// ---- Scopes, selectors, statuses ---------------------------------------------------------

inline constexpr uint32_t kScopeInput = FourCC("inpt");
inline constexpr uint32_t kScopeOutput = FourCC("outp");
inline constexpr uint32_t kScopeGlobal = FourCC("glob");
inline constexpr uint32_t kWildcardSelector = FourCC("****");
inline constexpr uint32_t kWildcardScope = FourCC("****");
inline constexpr uint32_t kWildcardElement = 0xFFFFFFFF;

namespace Selector {
inline constexpr uint32_t kStreamConfiguration = FourCC("slay");
inline constexpr uint32_t kDeviceIsRunningSomewhere = FourCC("gone");
inline constexpr uint32_t kHogMode = FourCC("oink");
inline constexpr uint32_t kDeviceMaster = FourCC("pmnh");
inline constexpr uint32_t kExcludeNonDALAccess = FourCC("ixna");
inline constexpr uint32_t kClientSyncDiscontinuity = FourCC("pmcs");
inline constexpr uint32_t kFormatDescriptions = FourCC("pfta");
inline constexpr uint32_t kFormatDescription = FourCC("pft ");
inline constexpr uint32_t kFrameRates = FourCC("nfr#");
inline constexpr uint32_t kFrameRate = FourCC("nfrt");
inline constexpr uint32_t kNoDataTimeoutInMSec = FourCC("pmn1");
inline constexpr uint32_t kDeviceSyncTimeoutInMSec = FourCC("pmn2");
inline constexpr uint32_t kNoDataEventCount = FourCC("pmn3");
inline constexpr uint32_t kEndOfData = FourCC("pmed");
inline constexpr uint32_t kDeck = FourCC("deck");
inline constexpr uint32_t kDeckFrameNumber = FourCC("tcod");
inline constexpr uint32_t kDeckCueing = FourCC("cuec");
}  // namespace Selector

// Result codes the assistant answers besides 0 and the generator's codes.
namespace Status {
inline constexpr int32_t kUnknownProperty = int32_t(FourCC("who?"));
inline constexpr int32_t kBadPropertySize = int32_t(FourCC("!siz"));
inline constexpr int32_t kPermissions = int32_t(FourCC("!hog"));
inline constexpr int32_t kIllegalOperation = int32_t(FourCC("nope"));
inline constexpr int32_t kUnsupportedOperation = int32_t(FourCC("unop"));
inline constexpr int32_t kBadStream = int32_t(FourCC("!str"));
inline constexpr int32_t kNoDevice = int32_t(0xE00002C0);
inline constexpr int32_t kFailed = -1;
}  // namespace Status

// Sample-buffer discontinuity bits carried in frame messages.
namespace Discontinuity {
inline constexpr uint32_t kUnknown = 1u << 0;
inline constexpr uint32_t kStream = 1u << 3;
inline constexpr uint32_t kBufferOverrun = 1u << 6;
inline constexpr uint32_t kDataFormatChanged = 1u << 13;
inline constexpr uint32_t kDurationWasExtended = 1u << 15;
}  // namespace Discontinuity

// ---- Message ids -------------------------------------------------------------------------

enum MessageId : mach_msg_id_t {
    kConnect = 1984,
    kDisconnect = 1985,
    kGetDeviceStates = 1986,
    kGetProperties = 1987,
    kSetPropertyState = 1988,
    kGetPropertyState = 1989,
    kGetControls = 1990,
    kSetControl = 1991,
    kProcessRS422Command = 1992,
    kStartStream = 1993,
    kStopStream = 1994,
    kGetControlList = 1995,
    kStartDeckThreads = 1996,
    kStopDeckThreads = 1997,
    kDeckPlay = 1998,
    kDeckStop = 1999,
    kDeckJog = 2000,
    kDeckCueTo = 2001,
};
inline constexpr mach_msg_id_t kFirstRequestId = kConnect;
inline constexpr mach_msg_id_t kLastRequestId = kDeckCueTo;
inline constexpr mach_msg_id_t kReplyIdOffset = 100;

// Messages the assistant sends on its own.
enum NotificationId : mach_msg_id_t {
    kDeviceStatesChanged = 0,
    kControlStatesChanged = 1,
    kPropertyStatesChanged = 2,
    kFrameArrived = 3,
};

inline constexpr uint32_t kMaxRS422CommandLength = 512;

// ---- Message layouts ---------------------------------------------------------------------
// Requests and replies follow the interface generator's packing: 4-byte alignment, the NDR
// record after the descriptors of a complex message, then the in-line arguments.

namespace Messages {

#pragma pack(push, 4)

// A simple reply that carries only the result; also the layout of every error reply.
struct ResultReply {
    mach_msg_header_t head;
    NDR_record_t ndr;
    int32_t result;
};

// A complex reply carrying one out-of-line region and its element count or byte size.
struct RegionReply {
    mach_msg_header_t head;
    mach_msg_body_t body;
    mach_msg_ool_descriptor_t region;
    NDR_record_t ndr;
    uint32_t count;
};

// Requests that name a stream of a device (StopStream and the deck operations).
struct StreamRequest {
    mach_msg_header_t head;
    NDR_record_t ndr;
    uint64_t guid;
    uint32_t scope;
    uint32_t element;
};

struct ConnectRequest {
    mach_msg_header_t head;
    NDR_record_t ndr;
    int32_t pid;
};

struct ConnectReply {
    mach_msg_header_t head;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t client;
};

struct DisconnectRequest {
    mach_msg_header_t head;
};

struct GetDeviceStatesRequest {
    mach_msg_header_t head;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t notificationPort;
};

struct GetPropertiesRequest {
    mach_msg_header_t head;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t notificationPort;
    NDR_record_t ndr;
    uint64_t guid;
    uint64_t time;
    PropertyAddress address;
};

struct SetPropertyStateRequest {
    mach_msg_header_t head;
    mach_msg_body_t body;
    mach_msg_ool_descriptor_t qualifier;
    mach_msg_ool_descriptor_t data;
    NDR_record_t ndr;
    uint64_t guid;
    uint32_t sendChangedNotifications;
    PropertyAddress address;
    uint32_t qualifierSize;
    uint32_t dataSize;
};

struct GetPropertyStateRequest {
    mach_msg_header_t head;
    mach_msg_body_t body;
    mach_msg_ool_descriptor_t qualifier;
    NDR_record_t ndr;
    uint64_t guid;
    PropertyAddress address;
    uint32_t qualifierSize;
};

struct GetControlsRequest {
    mach_msg_header_t head;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t notificationPort;
    NDR_record_t ndr;
    uint64_t guid;
    uint64_t time;
};

struct SetControlRequest {
    mach_msg_header_t head;
    NDR_record_t ndr;
    uint64_t guid;
    uint32_t controlID;
    uint32_t value;
};

struct SetControlReply {
    mach_msg_header_t head;
    NDR_record_t ndr;
    int32_t result;
    uint32_t newValue;
};

// Sent trimmed: the command occupies its length rounded up to 4, and the requested response
// length follows it. The full-size layout is the largest request of this kind.
struct ProcessRS422CommandRequest {
    mach_msg_header_t head;
    NDR_record_t ndr;
    uint64_t guid;
    uint32_t commandLength;
    uint8_t command[kMaxRS422CommandLength];
    uint32_t requestedResponseLength;
};

struct ProcessRS422CommandReply {
    mach_msg_header_t head;
    mach_msg_body_t body;
    mach_msg_ool_descriptor_t response;
    NDR_record_t ndr;
    uint32_t actualResponseLength;
    uint32_t responseSize;
};

struct StartStreamRequest {
    mach_msg_header_t head;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t framePort;
    NDR_record_t ndr;
    uint64_t guid;
    uint32_t scope;
    uint32_t element;
};

struct GetControlListRequest {
    mach_msg_header_t head;
    NDR_record_t ndr;
    uint64_t guid;
};

struct DeckJogRequest {
    StreamRequest stream;
    int32_t speed;
};

struct DeckCueToRequest {
    StreamRequest stream;
    double requestedTimecode;
    uint32_t playOnCue;
};

// Header-only notification (device, control or property states changed).
struct Notification {
    mach_msg_header_t head;
};

struct FrameArrivedMessage {
    mach_msg_header_t head;
    mach_msg_body_t body;
    mach_msg_ool_descriptor_t frame;
    FrameType frameType;
    uint64_t hostTime;
    TimingRecord timing;
    uint32_t discontinuityFlags;
    uint32_t droppedFrameCount;
    uint64_t firstFrameTime;
};

#pragma pack(pop)

// The Mach pieces every layout rests on.
static_assert(sizeof(mach_msg_header_t) == 24 && offsetof(mach_msg_header_t, msgh_size) == 4 &&
              offsetof(mach_msg_header_t, msgh_remote_port) == 8 &&
              offsetof(mach_msg_header_t, msgh_local_port) == 12 &&
              offsetof(mach_msg_header_t, msgh_voucher_port) == 16 &&
              offsetof(mach_msg_header_t, msgh_id) == 20);
static_assert(sizeof(mach_msg_body_t) == 4 && sizeof(NDR_record_t) == 8);
static_assert(sizeof(mach_msg_port_descriptor_t) == 12 && sizeof(mach_msg_ool_descriptor_t) == 16);

static_assert(sizeof(ResultReply) == 36 && offsetof(ResultReply, result) == 32);
static_assert(sizeof(RegionReply) == 56 && offsetof(RegionReply, region) == 28 &&
              offsetof(RegionReply, ndr) == 44 && offsetof(RegionReply, count) == 52);
static_assert(sizeof(StreamRequest) == 48 && offsetof(StreamRequest, guid) == 32 &&
              offsetof(StreamRequest, scope) == 40 && offsetof(StreamRequest, element) == 44);

static_assert(sizeof(ConnectRequest) == 36 && offsetof(ConnectRequest, pid) == 32);
static_assert(sizeof(ConnectReply) == 40 && offsetof(ConnectReply, client) == 28);
static_assert(sizeof(DisconnectRequest) == 24);
static_assert(sizeof(GetDeviceStatesRequest) == 40 &&
              offsetof(GetDeviceStatesRequest, notificationPort) == 28);
static_assert(sizeof(GetPropertiesRequest) == 76 &&
              offsetof(GetPropertiesRequest, notificationPort) == 28 &&
              offsetof(GetPropertiesRequest, ndr) == 40 &&
              offsetof(GetPropertiesRequest, guid) == 48 &&
              offsetof(GetPropertiesRequest, time) == 56 &&
              offsetof(GetPropertiesRequest, address) == 64);
static_assert(sizeof(SetPropertyStateRequest) == 100 &&
              offsetof(SetPropertyStateRequest, qualifier) == 28 &&
              offsetof(SetPropertyStateRequest, data) == 44 &&
              offsetof(SetPropertyStateRequest, ndr) == 60 &&
              offsetof(SetPropertyStateRequest, guid) == 68 &&
              offsetof(SetPropertyStateRequest, sendChangedNotifications) == 76 &&
              offsetof(SetPropertyStateRequest, address) == 80 &&
              offsetof(SetPropertyStateRequest, qualifierSize) == 92 &&
              offsetof(SetPropertyStateRequest, dataSize) == 96);
static_assert(sizeof(GetPropertyStateRequest) == 76 &&
              offsetof(GetPropertyStateRequest, qualifier) == 28 &&
              offsetof(GetPropertyStateRequest, ndr) == 44 &&
              offsetof(GetPropertyStateRequest, guid) == 52 &&
              offsetof(GetPropertyStateRequest, address) == 60 &&
              offsetof(GetPropertyStateRequest, qualifierSize) == 72);
static_assert(sizeof(GetControlsRequest) == 64 &&
              offsetof(GetControlsRequest, notificationPort) == 28 &&
              offsetof(GetControlsRequest, guid) == 48 && offsetof(GetControlsRequest, time) == 56);
static_assert(sizeof(SetControlRequest) == 48 && offsetof(SetControlRequest, guid) == 32 &&
              offsetof(SetControlRequest, controlID) == 40 &&
              offsetof(SetControlRequest, value) == 44);
static_assert(sizeof(SetControlReply) == 40 && offsetof(SetControlReply, result) == 32 &&
              offsetof(SetControlReply, newValue) == 36);
static_assert(offsetof(ProcessRS422CommandRequest, guid) == 32 &&
              offsetof(ProcessRS422CommandRequest, commandLength) == 40 &&
              offsetof(ProcessRS422CommandRequest, command) == 44 &&
              sizeof(ProcessRS422CommandRequest) == 48 + kMaxRS422CommandLength);
static_assert(sizeof(ProcessRS422CommandReply) == 60 &&
              offsetof(ProcessRS422CommandReply, response) == 28 &&
              offsetof(ProcessRS422CommandReply, ndr) == 44 &&
              offsetof(ProcessRS422CommandReply, actualResponseLength) == 52 &&
              offsetof(ProcessRS422CommandReply, responseSize) == 56);
static_assert(sizeof(StartStreamRequest) == 64 && offsetof(StartStreamRequest, framePort) == 28 &&
              offsetof(StartStreamRequest, guid) == 48 &&
              offsetof(StartStreamRequest, scope) == 56 &&
              offsetof(StartStreamRequest, element) == 60);
static_assert(sizeof(GetControlListRequest) == 40 && offsetof(GetControlListRequest, guid) == 32);
static_assert(sizeof(DeckJogRequest) == 52 && offsetof(DeckJogRequest, speed) == 48);
static_assert(sizeof(DeckCueToRequest) == 60 &&
              offsetof(DeckCueToRequest, requestedTimecode) == 48 &&
              offsetof(DeckCueToRequest, playOnCue) == 56);
static_assert(sizeof(Notification) == 24);
static_assert(sizeof(FrameArrivedMessage) == 144 && offsetof(FrameArrivedMessage, frame) == 28 &&
              offsetof(FrameArrivedMessage, frameType) == 44 &&
              offsetof(FrameArrivedMessage, hostTime) == 48 &&
              offsetof(FrameArrivedMessage, timing) == 56 &&
              offsetof(FrameArrivedMessage, discontinuityFlags) == 128 &&
              offsetof(FrameArrivedMessage, droppedFrameCount) == 132 &&
              offsetof(FrameArrivedMessage, firstFrameTime) == 136);

// Size of a ProcessRS422Command request carrying a command of that length (at most 512).
constexpr uint32_t RS422RequestSize(uint32_t commandLength) {
    return 48 + ((commandLength + 3u) & ~3u);
}

}  // namespace Messages
}  // namespace CMIO::DPA::Sample
