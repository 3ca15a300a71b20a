// Every operation of the message set through real Mach messages: a server thread runs
// mach_msg_server with the demultiplexer and a fake assistant; the plug-in's calls run on the
// test thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <mach/mach.h>

#include "FakeAssistant.h"
#include "protocol/dpa/ClientStubs.h"
#include "protocol/dpa/FrameArrived.h"
#include "protocol/dpa/ServerDispatch.h"
#include "protocol/dpa/StatesChanged.h"

namespace tovra_test {
namespace {

using namespace CMIO::DPA::Sample::Messages;

// Answers the name of a new receive right in this task; if allocation fails, the test records a
// failure and the name stays MACH_PORT_NULL.
mach_port_t NewReceiveRight() {
    mach_port_t name = MACH_PORT_NULL;
    EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name), KERN_SUCCESS);
    return name;
}

// Drops the one receive reference, which destroys the port and any messages queued on it. A send
// right made under the same name is not released here, so callers that made one also deallocate
// it, as the Service destructor does.
void DropReceiveRight(mach_port_t name) {
    mach_port_mod_refs(mach_task_self(), name, MACH_PORT_RIGHT_RECEIVE, -1);
}

// Receives one message of at most `capacity` bytes on `port`, waiting at most 2 s.
kern_return_t Receive(mach_port_t port, std::vector<uint8_t>& buffer, size_t capacity) {
    // The kernel appends a trailer after the message, so the buffer is capacity plus
    // MAX_TRAILER_SIZE. mach_msg refuses a message that does not fit together with its trailer,
    // instead of overrunning the buffer.
    buffer.assign(capacity + MAX_TRAILER_SIZE, 0);
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer.data());
    // MACH_RCV_TIMEOUT with 2000 ms makes a message that never comes end as an error code instead
    // of hanging the test.
    return mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, mach_msg_size_t(buffer.size()), port,
                    2000, MACH_PORT_NULL);
}

// A service with its own server thread: mach_msg_server over a port set holding the service
// port and every client port the fake assistant creates.
class Service {
public:
    // Order matters here: the assistant is installed before the thread starts, so the first
    // request the server dispatches already finds it.
    Service() {
        service_ = NewReceiveRight();
        // A send right under the service name lets tests hand Port() to the Connect call; the
        // destructor releases it separately from the receive right.
        mach_port_insert_right(mach_task_self(), service_, service_, MACH_MSG_TYPE_MAKE_SEND);
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_PORT_SET, &set_);
        // Putting the service port in the set lets mach_msg_server, which receives on the set,
        // take connect requests together with requests on the client ports the fake adds to the
        // same set.
        mach_port_move_member(mach_task_self(), service_, set_);
        assistant_ = std::make_unique<FakeAssistant>(set_);
        Server::SetAssistant(assistant_.get());
        // 8192 is the size mach_msg_server uses for its request and reply buffers. The loop's
        // return code lands in result_ once it ends.
        thread_ =
            std::thread([this] { result_ = mach_msg_server(CMIODPASampleServer, 8192, set_, 0); });
    }
    ~Service() {
        // Releasing the set ends the server's receive and with it mach_msg_server.
        mach_port_mod_refs(mach_task_self(), set_, MACH_PORT_RIGHT_PORT_SET, -1);
        // The join comes only after the set is released. The assistant is cleared after the join,
        // so no dispatch on the server thread can find it unset.
        thread_.join();
        Server::SetAssistant(nullptr);
        // Destroying the receive right and then deallocating the send right made in the
        // constructor releases both references held under the one name.
        DropReceiveRight(service_);
        mach_port_deallocate(mach_task_self(), service_);
    }
    mach_port_t Port() const { return service_; }
    FakeAssistant& Assistant() { return *assistant_; }

private:
    mach_port_t service_ = MACH_PORT_NULL;
    mach_port_t set_ = MACH_PORT_NULL;
    std::unique_ptr<FakeAssistant> assistant_;
    std::thread thread_;
    kern_return_t result_ = KERN_SUCCESS;
};

// Each test gets a fresh Service, and SetUp connects through it, so client_ holds a send right to
// the client port the fake created. service_ is declared first, so it exists before SetUp and
// outlives TearDown.
class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CMIODPASampleConnect(service_.Port(), getpid(), client_), KERN_SUCCESS);
        ASSERT_TRUE(MACH_PORT_VALID(client_));
        // The fake records the pid sent in the Connect request, which shows the call reached the
        // assistant.
        ASSERT_EQ(fake().Last().pid, getpid());
    }
    // Releases the client send right and any rights the fake still keeps. Tests that already took
    // their kept ports leave the loop nothing to do.
    void TearDown() override {
        if (MACH_PORT_VALID(client_)) mach_port_deallocate(mach_task_self(), client_);
        for (mach_port_t p : fake().TakeKeptPorts())
            mach_port_deallocate(mach_task_self(), p);
    }
    FakeAssistant& fake() { return service_.Assistant(); }

    Service service_;
    mach_port_t client_ = MACH_PORT_NULL;
};

// Disconnect is sent to client_, not to the service port. The recorded client matching
// ConnectedClient() shows the request arrived on that client's own port.
TEST_F(RoundTrip, RequestsArriveOnTheClientPortAndDisconnectAnswersZero) {
    EXPECT_EQ(CMIODPASampleDisconnect(client_), KERN_SUCCESS);
    EXPECT_EQ(fake().Last().id, kDisconnect);
    EXPECT_EQ(fake().Last().client, fake().ConnectedClient());
}

TEST_F(RoundTrip, GetDeviceStatesAnswersTheVirtualCameraAndItsNotificationArrives) {
    mach_port_t events = NewReceiveRight();
    VMRegion states;
    uint32_t count = 0;
    ASSERT_EQ(CMIODPASampleGetDeviceStates(client_, events, states, count), KERN_SUCCESS);
    ASSERT_EQ(count, 1u);
    // With count 1 the region holds 520 bytes; only the leading DeviceState is copied out and
    // checked.
    ASSERT_EQ(states.Size(), 520u);
    DeviceState state;
    std::memcpy(&state, states.Data(), sizeof(state));
    EXPECT_EQ(state.guid, 5120u);
    EXPECT_STREQ(state.registryPath, "IOService:/IOResources/IOVideoSampleDevice");

    // The fake keeps the notification right it was given. A message sent through it must reach the
    // events port the test passed in.
    std::vector<mach_port_t> kept = fake().TakeKeptPorts();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(SendStatesChanged(kept[0], kDeviceStatesChanged), KERN_SUCCESS);
    std::vector<uint8_t> buffer;
    ASSERT_EQ(Receive(events, buffer, 32), KERN_SUCCESS);
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer.data());
    // 24 bytes is a bare mach_msg_header_t, so the notification carries no body, and
    // ReadStatesChanged reads its kind from the header alone.
    EXPECT_EQ(h->msgh_size, 24u);
    EXPECT_EQ(ReadStatesChanged(h, buffer.size()), kDeviceStatesChanged);
    DropReceiveRight(events);
}

// The notification right is send-once, so deallocating it unused makes the kernel deliver a
// MACH_NOTIFY_SEND_ONCE message to the events port. ReadStatesChanged must answer nothing for it
// rather than a states-changed kind.
TEST_F(RoundTrip, DroppingANotificationRightUnusedTellsTheReceiver) {
    mach_port_t events = NewReceiveRight();
    VMRegion states;
    uint32_t count = 0;
    ASSERT_EQ(CMIODPASampleGetDeviceStates(client_, events, states, count), KERN_SUCCESS);
    for (mach_port_t p : fake().TakeKeptPorts())
        mach_port_deallocate(mach_task_self(), p);
    std::vector<uint8_t> buffer;
    ASSERT_EQ(Receive(events, buffer, 32), KERN_SUCCESS);
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer.data());
    EXPECT_EQ(h->msgh_id, MACH_NOTIFY_SEND_ONCE);
    EXPECT_FALSE(ReadStatesChanged(h, buffer.size()).has_value());
    DropReceiveRight(events);
}

TEST_F(RoundTrip, GetPropertiesWithAndWithoutNotificationPort) {
    const PropertyAddress any{kWildcardSelector, kWildcardScope, kWildcardElement};
    VMRegion addresses;
    uint32_t count = 0;
    // The first call passes no notification port; the wildcard address and the time 99 must reach
    // the fake unchanged.
    ASSERT_EQ(CMIODPASampleGetProperties(client_, MACH_PORT_NULL, 5120, 99, any, addresses, count),
              KERN_SUCCESS);
    RecordedCall c = fake().Last();
    EXPECT_FALSE(c.hadPort);
    EXPECT_EQ(c.guid, 5120u);
    EXPECT_EQ(c.time, 99u);
    EXPECT_EQ(c.address.selector, kWildcardSelector);
    EXPECT_EQ(c.address.element, kWildcardElement);
    ASSERT_EQ(count, 2u);
    // Each PropertyAddress is 12 bytes, so two of them fill 24 bytes and the second starts at
    // offset 12.
    ASSERT_EQ(addresses.Size(), 24u);
    PropertyAddress second;
    std::memcpy(&second, addresses.Bytes().data() + 12, 12);
    EXPECT_EQ(second.selector, FourCC("pft "));
    EXPECT_EQ(second.scope, kScopeInput);

    mach_port_t events = NewReceiveRight();
    ASSERT_EQ(CMIODPASampleGetProperties(client_, events, 5120, 0, any, addresses, count),
              KERN_SUCCESS);
    EXPECT_TRUE(fake().Last().hadPort);
    // Only the second call kept a port, since the first passed MACH_PORT_NULL.
    std::vector<mach_port_t> kept = fake().TakeKeptPorts();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(SendStatesChanged(kept[0], kPropertyStatesChanged), KERN_SUCCESS);
    std::vector<uint8_t> buffer;
    ASSERT_EQ(Receive(events, buffer, 32), KERN_SUCCESS);
    EXPECT_EQ(ReadStatesChanged(reinterpret_cast<mach_msg_header_t*>(buffer.data()), buffer.size()),
              kPropertyStatesChanged);
    DropReceiveRight(events);
}

TEST_F(RoundTrip, SetPropertyStateCarriesQualifierAndData) {
    const uint32_t qualifier = 5;
    const double rate = 30.0;
    const PropertyAddress address{Selector::kFrameRate, kScopeInput, 1};
    // Qualifier and data travel as byte spans; the 4-byte uint32_t and the 8-byte double must
    // arrive with their sizes and contents intact.
    ASSERT_EQ(CMIODPASampleSetPropertyState(
                  client_, 5120, 1, address,
                  {reinterpret_cast<const uint8_t*>(&qualifier), sizeof(qualifier)},
                  {reinterpret_cast<const uint8_t*>(&rate), sizeof(rate)}),
              KERN_SUCCESS);
    RecordedCall c = fake().Last();
    EXPECT_EQ(c.address.selector, FourCC("nfrt"));
    EXPECT_EQ(c.address.element, 1u);
    EXPECT_EQ(c.flag, 1u);
    ASSERT_EQ(c.qualifier.size(), 4u);
    ASSERT_EQ(c.data.size(), 8u);
    double got;
    std::memcpy(&got, c.data.data(), 8);
    EXPECT_EQ(got, 30.0);

    // Empty spans for both must reach the fake as empty buffers.
    ASSERT_EQ(CMIODPASampleSetPropertyState(client_, 5120, 0, address, {}, {}), KERN_SUCCESS);
    EXPECT_TRUE(fake().Last().qualifier.empty());
    EXPECT_TRUE(fake().Last().data.empty());
}

TEST_F(RoundTrip, GetPropertyStateAnswersTheDataOutOfLine) {
    const uint32_t frameType = 5;
    VMRegion data;
    ASSERT_EQ(CMIODPASampleGetPropertyState(
                  client_, 5120, {Selector::kFrameRates, kScopeInput, 1},
                  {reinterpret_cast<const uint8_t*>(&frameType), sizeof(frameType)}, data),
              KERN_SUCCESS);
    ASSERT_EQ(data.Size(), 8u);
    double rate;
    std::memcpy(&rate, data.Data(), 8);
    EXPECT_EQ(rate, 30.0);
    // The bytes 5,0,0,0 are the little-endian image of frameType, which shows the qualifier passes
    // through byte for byte.
    EXPECT_EQ(fake().Last().qualifier, std::vector<uint8_t>({5, 0, 0, 0}));

    ASSERT_EQ(CMIODPASampleGetPropertyState(
                  client_, 5120, {Selector::kFormatDescriptions, kScopeInput, 1}, {}, data),
              KERN_SUCCESS);
    // Two 16-byte FrameFormat records make 32 bytes, and the second starts at offset 16.
    ASSERT_EQ(data.Size(), 32u);
    FrameFormat second;
    std::memcpy(&second, data.Bytes().data() + 16, 16);
    EXPECT_EQ(second.frameType, 5u);
    EXPECT_EQ(second.codecType, FourCC("yuvs"));
    EXPECT_EQ(second.width, 1920u);
    EXPECT_EQ(second.height, 1080u);
}

TEST_F(RoundTrip, ControlsListAndSet) {
    VMRegion changes;
    uint32_t count = 0;
    // GetControls is sent with no notification port and time 7. SetControl then sends 41 and gets
    // back the fake's 42. The control list must match kControlListXml byte for byte.
    ASSERT_EQ(CMIODPASampleGetControls(client_, MACH_PORT_NULL, 5120, 7, changes, count),
              KERN_SUCCESS);
    ASSERT_EQ(count, 2u);
    ControlChanges first;
    std::memcpy(&first, changes.Data(), 12);
    EXPECT_EQ(first.controlID, 2u);
    EXPECT_EQ(fake().Last().time, 7u);

    uint32_t newValue = 0;
    ASSERT_EQ(CMIODPASampleSetControl(client_, 5120, 3, 41, newValue), KERN_SUCCESS);
    EXPECT_EQ(newValue, 42u);
    EXPECT_EQ(fake().Last().controlID, 3u);

    VMRegion xml;
    ASSERT_EQ(CMIODPASampleGetControlList(client_, 5120, xml), KERN_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(xml.Data()), xml.Size()), kControlListXml);
}

TEST_F(RoundTrip, RS422CommandAndResponse) {
    const std::vector<uint8_t> command = {0x20, 0x01, 0x21, 0x44, 0x55};
    VMRegion response;
    uint32_t actual = 0;
    ASSERT_EQ(CMIODPASampleProcessRS422Command(client_, 5120, command, 16, response, actual),
              KERN_SUCCESS);
    EXPECT_EQ(fake().Last().command, command);
    EXPECT_EQ(fake().Last().requestedLength, 16u);
    ASSERT_EQ(actual, 4u);
    // The response region may be longer than actual, so only its first actual bytes, four here,
    // are compared.
    ASSERT_GE(response.Size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(response.Bytes().begin(), response.Bytes().begin() + 4),
              std::vector<uint8_t>({1, 2, 3, 4}));

    // 512 bytes is the longest command that passes. 513 is refused by the client stub with
    // MIG_ARRAY_TOO_LARGE before any message is sent, so the fake's call count stays the same.
    const std::vector<uint8_t> longest(512, 0x7F);
    ASSERT_EQ(CMIODPASampleProcessRS422Command(client_, 5120, longest, 4, response, actual),
              KERN_SUCCESS);
    EXPECT_EQ(fake().Last().command, longest);

    const size_t calls = fake().CallCount();
    const std::vector<uint8_t> tooLong(513, 0x7F);
    EXPECT_EQ(CMIODPASampleProcessRS422Command(client_, 5120, tooLong, 4, response, actual),
              MIG_ARRAY_TOO_LARGE);
    EXPECT_EQ(fake().CallCount(), calls);
}

TEST_F(RoundTrip, StreamAndDeckOperationsNameTheirStream) {
    struct Case {
        mach_msg_id_t id;
        std::function<kern_return_t()> call;
    };
    // Each stream or deck call must reach the fake with its own id and with the guid, scope and
    // element it was given. The table runs in order, so after the loop Last() is the DeckCueTo
    // call, whose timecode and flag are checked next. DeckJog is then repeated to check its speed.
    const Case cases[] = {
        {kStopStream, [&] { return CMIODPASampleStopStream(client_, 5120, kScopeInput, 1); }},
        {kStartDeckThreads,
         [&] { return CMIODPASampleStartDeckThreads(client_, 5120, kScopeInput, 1); }},
        {kStopDeckThreads,
         [&] { return CMIODPASampleStopDeckThreads(client_, 5120, kScopeInput, 1); }},
        {kDeckPlay, [&] { return CMIODPASampleDeckPlay(client_, 5120, kScopeInput, 1); }},
        {kDeckStop, [&] { return CMIODPASampleDeckStop(client_, 5120, kScopeInput, 1); }},
        {kDeckJog, [&] { return CMIODPASampleDeckJog(client_, 5120, kScopeInput, 1, -3); }},
        {kDeckCueTo,
         [&] { return CMIODPASampleDeckCueTo(client_, 5120, kScopeInput, 1, 3599.5, 1); }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.call(), KERN_SUCCESS) << c.id;
        RecordedCall r = fake().Last();
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(r.guid, 5120u);
        EXPECT_EQ(r.scope, kScopeInput);
        EXPECT_EQ(r.element, 1u);
    }
    EXPECT_EQ(fake().Last().timecode, 3599.5);
    EXPECT_EQ(fake().Last().flag, 1u);
    ASSERT_EQ(CMIODPASampleDeckJog(client_, 5120, kScopeInput, 1, -3), KERN_SUCCESS);
    EXPECT_EQ(fake().Last().speed, -3);
}

TEST_F(RoundTrip, FailuresComeBackAsTheStatusWithEmptyOutputs) {
    // FailWith makes the fake answer the given status. The client call must return that status and
    // clear its outputs: data ends empty, and newValue, primed with 9, ends 0. A failed Connect
    // answers -1 and leaves the port null.
    fake().FailWith(Status::kBadStream);
    EXPECT_EQ(CMIODPASampleStopStream(client_, 5120, kScopeInput, 2), Status::kBadStream);
    VMRegion data;
    EXPECT_EQ(
        CMIODPASampleGetPropertyState(client_, 5120, {FourCC("zzzz"), kScopeGlobal, 0}, {}, data),
        Status::kBadStream);
    EXPECT_EQ(data.Size(), 0u);
    uint32_t newValue = 9;
    fake().FailWith(Status::kUnsupportedOperation, true);
    EXPECT_EQ(CMIODPASampleSetControl(client_, 5120, 77, 1, newValue),
              Status::kUnsupportedOperation);
    EXPECT_EQ(newValue, 0u);
    fake().FailWith(Status::kFailed);
    mach_port_t second = MACH_PORT_NULL;
    EXPECT_EQ(CMIODPASampleConnect(service_.Port(), 1, second), -1);
    EXPECT_EQ(second, MACH_PORT_NULL);
}

TEST_F(RoundTrip, AFrameOf1280x720ArrivesWithItsPictureOutOfLine) {
    mach_port_t framePort = NewReceiveRight();
    // StartStream hands the fake a right to framePort. A frame sent through it must arrive as a
    // 144-byte message that carries the FrameInfo inline and the picture out of line.
    ASSERT_EQ(CMIODPASampleStartStream(client_, 5120, framePort, kScopeInput, 1), KERN_SUCCESS);
    EXPECT_TRUE(fake().Last().hadPort);
    std::vector<mach_port_t> kept = fake().TakeKeptPorts();
    ASSERT_EQ(kept.size(), 1u);

    VMRegion picture;
    ASSERT_EQ(VMRegion::Allocate(1843200, picture), KERN_SUCCESS);
    // The value i*7 wraps modulo 256, so every byte depends on its position and a misplaced page
    // would fail the memcmp.
    for (size_t i = 0; i < picture.Size(); ++i)
        picture.WritableBytes()[i] = uint8_t(i * 7);
    FrameInfo info;
    info.frameType = 4;
    info.hostTime = 33333333;
    info.timing.duration = {1000, 30000, 1, 0};
    info.timing.presentationTimeStamp = {1, 30, 1, 0};
    info.timing.decodeTimeStamp = {0, 0, 0, 0};
    info.discontinuityFlags = Discontinuity::kDataFormatChanged;
    ASSERT_EQ(SendFrameArrived(kept[0], info, picture.Data(), uint32_t(picture.Size())),
              KERN_SUCCESS);

    std::vector<uint8_t> buffer;
    ASSERT_EQ(Receive(framePort, buffer, 144), KERN_SUCCESS);
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer.data());
    EXPECT_EQ(h->msgh_size, 144u);
    EXPECT_EQ(h->msgh_id, kFrameArrived);
    ArrivedFrame frame;
    ASSERT_TRUE(TakeFrameArrived(h, buffer.size(), frame));
    EXPECT_EQ(frame.info.frameType, 4u);
    EXPECT_EQ(frame.info.hostTime, 33333333u);
    EXPECT_EQ(frame.info.timing.duration.timescale, 30000);
    // The test expects kDataFormatChanged to read back as 8192.
    EXPECT_EQ(frame.info.discontinuityFlags, 8192u);
    ASSERT_EQ(frame.picture.Size(), 1843200u);
    EXPECT_EQ(std::memcmp(frame.picture.Data(), picture.Data(), 1843200), 0);
    // The sender keeps its buffer (not deallocated by the send).
    picture.WritableBytes()[0] = 0xEE;

    // kept[0] was taken from the fake, so TearDown no longer releases it; the test must release it
    // here.
    mach_port_deallocate(mach_task_self(), kept[0]);
    DropReceiveRight(framePort);
}

// A frame port whose receiver does not read: sends give up after 15 ms, and a failed send
// leaves both the client's frame port and the shared picture buffer with the sender.
TEST_F(RoundTrip, ASlowClientMissesFramesWhileItsPortAndTheBufferStay) {
    mach_port_t framePort = NewReceiveRight();
    ASSERT_EQ(CMIODPASampleStartStream(client_, 5120, framePort, kScopeInput, 1), KERN_SUCCESS);
    std::vector<mach_port_t> kept = fake().TakeKeptPorts();
    ASSERT_EQ(kept.size(), 1u);
    VMRegion picture;
    ASSERT_EQ(VMRegion::Allocate(FrameBytesOf(0), picture), KERN_SUCCESS);
    FrameInfo info;
    int sent = 0;
    kern_return_t kr = KERN_SUCCESS;
    // Sends until one fails, with 64 as the bound. The assertion below requires the unread queue
    // to fill first, so sent counts only the frames that were queued.
    for (; sent < 64; ++sent) {
        info.hostTime = uint64_t(sent);
        kr = SendFrameArrived(kept[0], info, picture.Data(), uint32_t(picture.Size()));
        if (kr != KERN_SUCCESS) break;
    }
    ASSERT_EQ(kr, MACH_SEND_TIMED_OUT);
    // Writing the whole picture after the failed send shows the sender's mapping is still there.
    std::memset(picture.Data(), 0x42, picture.Size());  // still mapped

    std::vector<uint8_t> buffer;
    // The frames queued before the timeout come out in send order, each with hostTime equal to its
    // index.
    for (int i = 0; i < sent; ++i) {
        ASSERT_EQ(Receive(framePort, buffer, 144), KERN_SUCCESS) << i;
        ArrivedFrame frame;
        ASSERT_TRUE(TakeFrameArrived(reinterpret_cast<mach_msg_header_t*>(buffer.data()),
                                     buffer.size(), frame));
        EXPECT_EQ(frame.info.hostTime, uint64_t(i));
    }
    // Once drained, the port accepts again, and the new frame carries 0x42, the content written
    // after the failed send.
    info.hostTime = 1000;
    ASSERT_EQ(SendFrameArrived(kept[0], info, picture.Data(), uint32_t(picture.Size())),
              KERN_SUCCESS);
    ASSERT_EQ(Receive(framePort, buffer, 144), KERN_SUCCESS);
    ArrivedFrame last;
    ASSERT_TRUE(
        TakeFrameArrived(reinterpret_cast<mach_msg_header_t*>(buffer.data()), buffer.size(), last));
    EXPECT_EQ(last.info.hostTime, 1000u);
    EXPECT_EQ(last.picture.Bytes()[0], 0x42);
    mach_port_deallocate(mach_task_self(), kept[0]);
    DropReceiveRight(framePort);
}

// Reports the cost of one 1280 x 720 frame message, sent and taken in turn (not asserted).
TEST_F(RoundTrip, FrameMessageCost) {
    mach_port_t framePort = NewReceiveRight();
    ASSERT_EQ(CMIODPASampleStartStream(client_, 5120, framePort, kScopeInput, 1), KERN_SUCCESS);
    std::vector<mach_port_t> kept = fake().TakeKeptPorts();
    VMRegion picture;
    ASSERT_EQ(VMRegion::Allocate(FrameBytesOf(4), picture), KERN_SUCCESS);
    FrameInfo info;
    info.frameType = 4;
    constexpr int kFrames = 60;
    std::vector<uint8_t> buffer;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        picture.WritableBytes()[0] = uint8_t(i);  // the pump refills the buffer for each frame
        ASSERT_EQ(SendFrameArrived(kept[0], info, picture.Data(), uint32_t(picture.Size())),
                  KERN_SUCCESS);
        ASSERT_EQ(Receive(framePort, buffer, 144), KERN_SUCCESS);
        ArrivedFrame frame;
        ASSERT_TRUE(TakeFrameArrived(reinterpret_cast<mach_msg_header_t*>(buffer.data()),
                                     buffer.size(), frame));
        // Byte 0 equals i only if each frame carries the buffer's content as it was at that
        // frame's send.
        ASSERT_EQ(frame.picture.Bytes()[0], uint8_t(i));
    }
    // The average per frame covers send, receive and TakeFrameArrived. It is recorded as a test
    // property in whole microseconds and printed, never asserted.
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        kFrames;
    RecordProperty("frame_message_us", int(us));
    std::printf("1280x720 frame message, send + take: %.0f us\n", us);
    mach_port_deallocate(mach_task_self(), kept[0]);
    DropReceiveRight(framePort);
}

// Raw messages through the real server, as a damaged or foreign client would send them.
class RawClient : public RoundTrip {
protected:
    // Sends `request` to the client port and answers the reply's result code.
    int32_t Exchange(std::vector<uint8_t> request, mach_msg_id_t& replyId) {
        // Grows the vector so it can also hold the reply: the request size, or 64 if larger, plus
        // 64 more, because the receive uses the whole vector. msgh_size keeps the request's own
        // size.
        request.resize(std::max<size_t>(request.size(), 64) + 64);
        auto* h = reinterpret_cast<mach_msg_header_t*>(request.data());
        const mach_msg_size_t size = h->msgh_size;
        // mig_get_reply_port gives this thread's MIG reply port. MAKE_SEND_ONCE hands the server a
        // send-once right to it, COPY_SEND leaves the test's send right to client_ in place, and
        // the request's complex bit is kept.
        mach_port_t reply = mig_get_reply_port();
        h->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE) |
                       (h->msgh_bits & MACH_MSGH_BITS_COMPLEX);
        h->msgh_remote_port = client_;
        h->msgh_local_port = reply;
        // Sends and receives in one call, with the reply landing in the request buffer; 2000 ms
        // bounds the wait.
        kern_return_t kr = mach_msg(h, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TIMEOUT, size,
                                    mach_msg_size_t(request.size()), reply, 2000, MACH_PORT_NULL);
        EXPECT_EQ(kr, KERN_SUCCESS);
        replyId = h->msgh_id;
        int32_t result = 0;
        // In a MIG result reply, the return code follows the 24-byte header and the 8-byte NDR
        // record, so it sits at offset 32.
        std::memcpy(&result, request.data() + 32, 4);
        // Releases any rights or out-of-line memory the reply carried.
        mach_msg_destroy(h);
        return result;
    }
};

// 2002 is not in the message set, so the server answers MIG_BAD_ID with reply id 2102, the request
// id plus 100.
TEST_F(RawClient, UnknownIdIsAnswered303) {
    std::vector<uint8_t> r(24, 0);
    mach_msg_header_t h{};
    h.msgh_size = 24;
    h.msgh_id = 2002;
    std::memcpy(r.data(), &h, 24);
    mach_msg_id_t id = 0;
    EXPECT_EQ(Exchange(r, id), MIG_BAD_ID);
    EXPECT_EQ(id, 2102);
}

// A Connect request 4 bytes longer than its struct must be refused with MIG_BAD_ARGUMENTS before
// the handler runs, so the call count does not change.
TEST_F(RawClient, WrongSizeIsAnswered304AndNotHandled) {
    const size_t calls = fake().CallCount();
    ConnectRequest c{};
    c.head.msgh_size = sizeof(c) + 4;
    c.head.msgh_id = kConnect;
    std::vector<uint8_t> r(sizeof(c) + 4, 0);
    std::memcpy(r.data(), &c, sizeof(c));
    mach_msg_id_t id = 0;
    EXPECT_EQ(Exchange(r, id), MIG_BAD_ARGUMENTS);
    EXPECT_EQ(id, kConnect + 100);
    EXPECT_EQ(fake().CallCount(), calls);
}

// The message size matches RS422RequestSize(513), but the length field at offset 40 claims 513
// bytes, one more than the 512 the client stub allows.
TEST_F(RawClient, RS422CommandOf513BytesIsAnswered304) {
    const uint32_t size = RS422RequestSize(513);
    std::vector<uint8_t> r(size, 0);
    mach_msg_header_t h{};
    h.msgh_size = size;
    h.msgh_id = kProcessRS422Command;
    std::memcpy(r.data(), &h, sizeof(h));
    const uint32_t length = 513;
    std::memcpy(r.data() + 40, &length, 4);
    mach_msg_id_t id = 0;
    EXPECT_EQ(Exchange(r, id), MIG_BAD_ARGUMENTS);
}

// A server that answers every request with a reply the test makes up, to see how the client
// calls cope with what a broken or hostile assistant could send.
class RogueServer {
public:
    using Answer = std::function<void(mach_msg_header_t& request, std::vector<uint8_t>& reply)>;
    // A send right under the port's own name lets tests call through Port(). The thread serves a
    // single request.
    explicit RogueServer(Answer answer) : port_(NewReceiveRight()), answer_(std::move(answer)) {
        mach_port_insert_right(mach_task_self(), port_, port_, MACH_MSG_TYPE_MAKE_SEND);
        thread_ = std::thread([this] { ServeOne(); });
    }
    ~RogueServer() {
        // The join returns after that one request, or after Receive's 2 s timeout if none arrives.
        thread_.join();
        DropReceiveRight(port_);
        mach_port_deallocate(mach_task_self(), port_);
    }
    mach_port_t Port() const { return port_; }

private:
    void ServeOne() {
        std::vector<uint8_t> in;
        if (Receive(port_, in, 1024) != KERN_SUCCESS) return;
        auto* request = reinterpret_cast<mach_msg_header_t*>(in.data());
        std::vector<uint8_t> reply;
        answer_(*request, reply);
        // An empty reply means the reply right is deallocated unused; the client stub must then
        // answer MIG_SERVER_DIED, as the table in RogueReplies expects.
        if (reply.empty()) {  // drop the reply right unused
            mach_port_deallocate(mach_task_self(), request->msgh_remote_port);
        } else {
            auto* h = reinterpret_cast<mach_msg_header_t*>(reply.data());
            h->msgh_remote_port = request->msgh_remote_port;
            // The send-once reply right is moved into the reply. If the send fails, destroying the
            // message releases that right and any region the reply carries.
            h->msgh_bits |= MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
            if (mach_msg(h, MACH_SEND_MSG, h->msgh_size, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL))
                mach_msg_destroy(h);
        }
        // Either branch has consumed the reply right, so it is cleared before the rest of the
        // request is destroyed.
        request->msgh_remote_port = MACH_PORT_NULL;
        mach_msg_destroy(request);
    }
    mach_port_t port_;
    Answer answer_;
    std::thread thread_;
};

template <typename T>
std::vector<uint8_t> ReplyBytes(const T& m) {
    // Copies the raw bytes of a reply struct, including its port names and region address.
    const auto* p = reinterpret_cast<const uint8_t*>(&m);
    return {p, p + sizeof(T)};
}

// A device-state reply whose region holds `regionBytes` while it claims `count` states.
RogueServer::Answer StatesReply(uint32_t count, uint32_t regionBytes,
                                mach_msg_id_t idOffset = 100) {
    // The region is released into the descriptor with deallocate set, so sending the reply moves
    // it out of this task. r.count claims count states whatever the region's size.
    return [=](mach_msg_header_t& request, std::vector<uint8_t>& reply) {
        RegionReply r{};
        r.head.msgh_bits = MACH_MSGH_BITS_COMPLEX;
        r.head.msgh_size = sizeof(r);
        // An offset of 100 gives the reply id the stub expects; 101 produces a mismatched id.
        r.head.msgh_id = request.msgh_id + idOffset;
        r.body.msgh_descriptor_count = 1;
        VMRegion region;
        VMRegion::Allocate(regionBytes, region);
        r.region.size = regionBytes;
        r.region.address = region.Release();
        r.region.deallocate = true;
        r.region.copy = MACH_MSG_VIRTUAL_COPY;
        r.region.type = MACH_MSG_OOL_DESCRIPTOR;
        r.ndr = NDR_record;
        r.count = count;
        reply = ReplyBytes(r);
    };
}

TEST(RogueReplies, AreRefusedWithTheGeneratorCodes) {
    struct Case {
        const char* what;
        RogueServer::Answer answer;
        kern_return_t expected;
    };
    // Each case starts a RogueServer that answers one GetDeviceStates call. count is primed with
    // 7, so a refused reply must clear it to 0 and leave the region empty. The well-formed case
    // shows that 520 bytes for one state is accepted, which makes 2 with 520 and 1 with 1040
    // inconsistent.
    const Case cases[] = {
        {"count larger than the region", StatesReply(2, 520), MIG_TYPE_ERROR},
        {"count smaller than the region", StatesReply(1, 1040), MIG_TYPE_ERROR},
        {"wrong reply id", StatesReply(1, 520, 101), MIG_REPLY_MISMATCH},
        {"success without data",
         [](mach_msg_header_t& request, std::vector<uint8_t>& reply) {
             // A result reply with code 0 and no region, although GetDeviceStates needs a region
             // on success.
             ResultReply r{};
             r.head.msgh_size = sizeof(r);
             r.head.msgh_id = request.msgh_id + 100;
             reply = ReplyBytes(r);
         },
         MIG_TYPE_ERROR},
        {"reply right dropped", [](mach_msg_header_t&, std::vector<uint8_t>&) {}, MIG_SERVER_DIED},
        {"well formed", StatesReply(1, 520), KERN_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RogueServer rogue(c.answer);
        mach_port_t events = NewReceiveRight();
        VMRegion states;
        uint32_t count = 7;
        EXPECT_EQ(CMIODPASampleGetDeviceStates(rogue.Port(), events, states, count), c.expected);
        if (c.expected != KERN_SUCCESS) {
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(states.Size(), 0u);
        }
        DropReceiveRight(events);
    }
}

}  // namespace
}  // namespace tovra_test
