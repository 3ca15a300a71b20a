// The server's checking of requests, driven without transport: every request of the set is
// handed to DispatchRequest as it would arrive, whole or damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <mach/mach.h>

#include "FakeAssistant.h"
#include "SampleRequests.h"
#include "protocol/dpa/ServerDispatch.h"

namespace tovra_test {
namespace {

using namespace CMIO::DPA::Sample::Messages;

// What one dispatch produced: whether DispatchRequest claimed the request, the reply header, the
// reply's bytes up to its msgh_size, and a return code. The code is read only from the 36-byte
// simple error form (24-byte header, 8-byte NDR record, 4-byte code at offset 32), so complex
// replies leave it at 0.
struct Answer {
    bool handled = false;
    mach_msg_header_t head{};
    int32_t result = 0;  // only for a 36-byte simple reply
    std::vector<uint8_t> bytes;
};

// Hands `request` (its header size as given) to the server and collects the reply.
class Decode : public ::testing::Test {
protected:
    // Copies the request into a zeroed, 8-byte-aligned 8192-byte buffer, so longer requests are
    // cut and shorter ones are zero-padded. It then runs DispatchRequest into a zeroed reply
    // buffer and copies what it needs from the reply before destroying it. The request keeps
    // whatever msgh_size the test wrote, so a size that disagrees with the vector's length reaches
    // the server unchanged.
    Answer Dispatch(std::vector<uint8_t> request) {
        alignas(8) uint8_t in[8192] = {};
        alignas(8) uint8_t out[Server::kMaxReplySize] = {};
        std::memcpy(in, request.data(), std::min(request.size(), sizeof(in)));
        Answer a;
        a.handled = Server::DispatchRequest(&assistant_, reinterpret_cast<mach_msg_header_t*>(in),
                                            reinterpret_cast<mach_msg_header_t*>(out));
        std::memcpy(&a.head, out, sizeof(a.head));
        // Clamped to the buffer, so a reply whose msgh_size is larger than kMaxReplySize cannot be
        // read past its end.
        a.bytes.assign(out, out + std::min<size_t>(a.head.msgh_size, sizeof(out)));
        if (!(a.head.msgh_bits & MACH_MSGH_BITS_COMPLEX) && a.head.msgh_size == 36)
            std::memcpy(&a.result, out + 32, 4);
        // Runs only after the copies are taken: it releases the rights and out-of-line regions the
        // reply carries in this process, which would otherwise pile up over the loops.
        mach_msg_destroy(reinterpret_cast<mach_msg_header_t*>(out));
        return a;
    }
    static void SetSize(std::vector<uint8_t>& r, uint32_t size) {
        std::memcpy(r.data() + 4, &size, 4);
        r.resize(size);
    }
    template <typename T>
    static void Put(std::vector<uint8_t>& r, size_t offset, T value) {
        // An ASSERT inside a void helper returns only from the helper: an offset out of range
        // fails the test and skips the write instead of writing past the vector.
        ASSERT_LE(offset + sizeof(T), r.size());
        std::memcpy(r.data() + offset, &value, sizeof(T));
    }
    // A vm_allocate'd region of `size` bytes holding `fill`, placed in the OOL descriptor at
    // `offset` (the server takes it over).
    static void PutRegion(std::vector<uint8_t>& r, size_t offset, uint32_t size, uint8_t fill) {
        VMRegion region;
        ASSERT_EQ(VMRegion::Allocate(size, region), KERN_SUCCESS);
        std::memset(region.Data(), fill, size);
        mach_msg_ool_descriptor_t d{};
        d.copy = MACH_MSG_VIRTUAL_COPY;
        d.type = MACH_MSG_OOL_DESCRIPTOR;
        d.size = size;
        // Release hands the address over to the descriptor, so the region outlives `region`. The
        // server, or the test after a refusal, must free it.
        d.address = region.Release();
        Put(r, offset, d);
    }

    // Records each call the server makes on it; Last() and CallCount() let tests check what
    // reached it. gtest builds a fresh fixture, and so a fresh fake, for each test.
    FakeAssistant assistant_;
};

// The 18 ids of the message set. SampleRequest builds a well-formed request for each one.
constexpr mach_msg_id_t kAllIds[] = {
    kConnect,          kDisconnect,     kGetDeviceStates,  kGetProperties,       kSetPropertyState,
    kGetPropertyState, kGetControls,    kSetControl,       kProcessRS422Command, kStartStream,
    kStopStream,       kGetControlList, kStartDeckThreads, kStopDeckThreads,     kDeckPlay,
    kDeckStop,         kDeckJog,        kDeckCueTo};

// Each request must be claimed and reach the assistant under its own id. The reply must go to the
// reply port taken from the request's remote field, as a send-once right with no local port, and
// carry code 0. For complex replies that 0 is simply Answer's default.
TEST_F(Decode, EveryWellFormedRequestReachesTheAssistantAndIsAnsweredWithIdPlus100) {
    for (mach_msg_id_t id : kAllIds) {
        SCOPED_TRACE(id);
        Answer a = Dispatch(SampleRequest(id));
        EXPECT_TRUE(a.handled);
        EXPECT_EQ(assistant_.Last().id, id);
        EXPECT_EQ(a.head.msgh_id, id + 100);
        EXPECT_EQ(a.head.msgh_remote_port, kFakeReplyPort);
        EXPECT_EQ(MACH_MSGH_BITS_REMOTE(a.head.msgh_bits), MACH_MSG_TYPE_PORT_SEND_ONCE);
        EXPECT_EQ(a.head.msgh_local_port, MACH_PORT_NULL);
        EXPECT_EQ(a.result, 0);
    }
    // Exactly one recorded call per id: no request is passed on twice.
    EXPECT_EQ(assistant_.CallCount(), std::size(kAllIds));
}

TEST_F(Decode, OneByteMoreOrLessIsRefusedWith304AndNotHandled) {
    for (mach_msg_id_t id : kAllIds) {
        for (int delta : {-1, +1}) {
            SCOPED_TRACE(::testing::Message() << id << " " << delta);
            std::vector<uint8_t> r = SampleRequest(id);
            // For a 52-byte sample with delta +1, the header claims 53 bytes and the vector holds
            // 61 zero-padded ones. With delta -1 it claims 51 and holds 59, so only the claimed
            // size is off by one.
            const uint32_t size = uint32_t(r.size()) + delta;
            r.resize(size + 8, 0);
            std::memcpy(r.data() + 4, &size, 4);
            Answer a = Dispatch(r);
            // Still claimed, because the id is known: the server owns the answer, which is the
            // 36-byte error form.
            EXPECT_TRUE(a.handled);
            EXPECT_EQ(a.head.msgh_size, 36u);
            EXPECT_EQ(a.head.msgh_id, id + 100);
            EXPECT_EQ(a.result, MIG_BAD_ARGUMENTS);
        }
    }
    EXPECT_EQ(assistant_.CallCount(), 0u);
}

// SampleRequest builds a bare header for these ids. The server still writes a 36-byte MIG_BAD_ID
// reply with id + 100 (99 for -1) but returns false, so another demultiplexer could try the
// message.
TEST_F(Decode, UnknownIdsAreAnsweredWith303AndLeftToOtherHandlers) {
    for (mach_msg_id_t id : {2002, 1983, 0, 70, 71, -1}) {
        Answer a = Dispatch(SampleRequest(id));
        EXPECT_FALSE(a.handled) << id;
        EXPECT_EQ(a.head.msgh_id, id + 100);
        EXPECT_EQ(a.head.msgh_size, 36u);
        EXPECT_EQ(a.result, MIG_BAD_ID);
    }
    EXPECT_EQ(assistant_.CallCount(), 0u);
}

// Four disagreements between the complex bit in msgh_bits (offset 0) and the descriptor count
// (offset 24, just past the 24-byte header) and what the id's layout expects. They are: a simple
// request marked complex, a complex one marked simple, a count of 2 for a one-descriptor layout,
// and a count of 1 for a two-descriptor one.
TEST_F(Decode, ComplexBitOrDescriptorCountThatDoesNotMatchIsRefusedWith304) {
    std::vector<uint8_t> simpleAsComplex = SampleRequest(kSetControl);
    Put<uint32_t>(simpleAsComplex, 0, MACH_MSGH_BITS_COMPLEX | MACH_MSG_TYPE_PORT_SEND_ONCE);
    std::vector<uint8_t> complexAsSimple = SampleRequest(kStartStream);
    Put<uint32_t>(complexAsSimple, 0, MACH_MSG_TYPE_PORT_SEND_ONCE);
    std::vector<uint8_t> twoDescriptors = SampleRequest(kGetDeviceStates);
    Put<uint32_t>(twoDescriptors, 24, 2);
    std::vector<uint8_t> oneOfTwo = SampleRequest(kSetPropertyState);
    Put<uint32_t>(oneOfTwo, 24, 1);
    for (auto& r : {simpleAsComplex, complexAsSimple, twoDescriptors, oneOfTwo})
        EXPECT_EQ(Dispatch(r).result, MIG_BAD_ARGUMENTS);
    EXPECT_EQ(assistant_.CallCount(), 0u);
}

// A 4-byte region paired with size fields of 0, 3, 5 and 0xFFFFFFFF must each be refused. Dispatch
// copied r, so r's descriptor still holds the region's address, and the test frees it itself
// because a refused request is not consumed.
TEST_F(Decode, QualifierSizeThatDisagreesWithItsRegionIsRefusedWith300) {
    constexpr size_t kQualifier = offsetof(SetPropertyStateRequest, qualifier);
    for (uint32_t field : {0u, 3u, 5u, 0xFFFFFFFFu}) {
        std::vector<uint8_t> r = SampleRequest(kSetPropertyState);
        PutRegion(r, kQualifier, 4, 0xAB);
        Put<uint32_t>(r, offsetof(SetPropertyStateRequest, qualifierSize), field);
        EXPECT_EQ(Dispatch(r).result, MIG_TYPE_ERROR) << field;
        mach_msg_ool_descriptor_t d;
        std::memcpy(&d, r.data() + kQualifier, sizeof(d));
        vm_deallocate(mach_task_self(), vm_address_t(d.address), d.size);
    }
    // The samples' regions are empty, so a size field of 4 disagrees with them.
    std::vector<uint8_t> g = SampleRequest(kGetPropertyState);
    Put<uint32_t>(g, offsetof(GetPropertyStateRequest, qualifierSize), 4);
    EXPECT_EQ(Dispatch(g).result, MIG_TYPE_ERROR);
    std::vector<uint8_t> d = SampleRequest(kSetPropertyState);
    Put<uint32_t>(d, offsetof(SetPropertyStateRequest, dataSize), 4);
    EXPECT_EQ(Dispatch(d).result, MIG_TYPE_ERROR);
    EXPECT_EQ(assistant_.CallCount(), 0u);
}

TEST_F(Decode, DescriptorOfTheWrongKindOrDispositionIsRefusedWith300) {
    // The first descriptor starts after the 24-byte header and the 4-byte count. In it, byte 10 is
    // the port disposition and byte 11 the descriptor type, which the region descriptor keeps at
    // byte 11 too. Each of the five requests differs from its id's layout in one of these:
    // disposition, a null notify name, or a type byte swapped between port and region.
    constexpr size_t kPort = 28;
    std::vector<uint8_t> moveSend = SampleRequest(kGetDeviceStates);
    Put<uint8_t>(moveSend, kPort + 10, MACH_MSG_TYPE_PORT_SEND);
    std::vector<uint8_t> nullNotify = SampleRequest(kGetDeviceStates);
    Put<mach_port_t>(nullNotify, kPort, MACH_PORT_NULL);
    std::vector<uint8_t> regionForPort = SampleRequest(kGetProperties);
    Put<uint8_t>(regionForPort, kPort + 11, MACH_MSG_OOL_DESCRIPTOR);
    std::vector<uint8_t> sendOnceFrame = SampleRequest(kStartStream);
    Put<uint8_t>(sendOnceFrame, kPort + 10, MACH_MSG_TYPE_PORT_SEND_ONCE);
    std::vector<uint8_t> portForRegion = SampleRequest(kGetPropertyState);
    Put<uint8_t>(portForRegion, kPort + 11, MACH_MSG_PORT_DESCRIPTOR);
    for (auto& r : {moveSend, nullNotify, regionForPort, sendOnceFrame, portForRegion})
        EXPECT_EQ(Dispatch(r).result, MIG_TYPE_ERROR);
    EXPECT_EQ(assistant_.CallCount(), 0u);
}

// Each request is rebuilt around the command: the first 40 bytes come from the sample, then
// msgh_size, the 32-bit command length at offset 40, 0x5C filler, and 16 in the last 4 bytes.
// Lengths up to 512 must reach the assistant with that many command bytes and 16 as the requested
// length. 513 and 600 are refused even though their size agrees.
TEST_F(Decode, RS422CommandLengthsUpTo512AreTakenLongerOnesRefusedWith304) {
    for (uint32_t length : {0u, 1u, 5u, 511u, 512u, 513u, 600u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> r = SampleRequest(kProcessRS422Command);
        // Capped at 1024 so 0xFFFFFFFF gets a buffer sized for 1024 bytes while the field still
        // claims over four billion.
        const uint32_t size = RS422RequestSize(std::min(length, 1024u));
        r.assign(size, 0x5C);
        std::vector<uint8_t> head = SampleRequest(kProcessRS422Command);
        std::memcpy(r.data(), head.data(), 40);
        Put<uint32_t>(r, 4, size);
        Put<uint32_t>(r, 40, length);
        Put<uint32_t>(r, size - 4, 16);
        Answer a = Dispatch(r);
        if (length <= 512) {
            // ASSERT rather than EXPECT: if the reply is not the full ProcessRS422CommandReply,
            // the assistant's record cannot be trusted.
            ASSERT_EQ(a.head.msgh_size, sizeof(ProcessRS422CommandReply));
            EXPECT_EQ(assistant_.Last().command.size(), length);
            EXPECT_EQ(assistant_.Last().requestedLength, 16u);
        } else {
            EXPECT_EQ(a.result, MIG_BAD_ARGUMENTS);
        }
    }
    // A command length that disagrees with the message size.
    std::vector<uint8_t> r = SampleRequest(kProcessRS422Command);
    Put<uint32_t>(r, 40, 8);
    EXPECT_EQ(Dispatch(r).result, MIG_BAD_ARGUMENTS);
}

// The failure set with FailWith stays in effect for later calls. Its status becomes the raw 32-bit
// code of a 36-byte reply, also for ids whose success reply is complex, such as kGetDeviceStates.
// The second setup passes true, and its status must come out the same way.
TEST_F(Decode, AStatusOrAThrownStatusBecomesTheErrorReply) {
    assistant_.FailWith(Status::kNoDevice);
    Answer a = Dispatch(SampleRequest(kGetPropertyState));
    EXPECT_EQ(a.head.msgh_size, 36u);
    EXPECT_EQ(uint32_t(a.result), 0xE00002C0u);
    assistant_.FailWith(Status::kPermissions, true);
    EXPECT_EQ(Dispatch(SampleRequest(kDeckPlay)).result, int32_t(FourCC("!hog")));
    EXPECT_EQ(Dispatch(SampleRequest(kGetDeviceStates)).result, int32_t(FourCC("!hog")));
}

// With a null assistant the request is still claimed and answered, with -1 as the code at offset
// 32. The vector is passed as is, without Dispatch's copy.
TEST_F(Decode, WithoutAnAssistantEveryRequestIsAnsweredMinusOne) {
    alignas(8) uint8_t out[Server::kMaxReplySize] = {};
    std::vector<uint8_t> r = SampleRequest(kConnect);
    EXPECT_TRUE(Server::DispatchRequest(nullptr, reinterpret_cast<mach_msg_header_t*>(r.data()),
                                        reinterpret_cast<mach_msg_header_t*>(out)));
    int32_t result;
    std::memcpy(&result, out + 32, 4);
    EXPECT_EQ(result, -1);
}

// Two regions of 4 bytes of 0x11 and 8 bytes of 0x22, with size fields that agree, must reach the
// assistant as byte copies. The address, the client port taken from msgh_local_port, and the flag
// must come along from the sample.
TEST_F(Decode, SetPropertyStateHandsOverQualifierAndDataBytes) {
    std::vector<uint8_t> r = SampleRequest(kSetPropertyState);
    PutRegion(r, offsetof(SetPropertyStateRequest, qualifier), 4, 0x11);
    PutRegion(r, offsetof(SetPropertyStateRequest, data), 8, 0x22);
    Put<uint32_t>(r, offsetof(SetPropertyStateRequest, qualifierSize), 4);
    Put<uint32_t>(r, offsetof(SetPropertyStateRequest, dataSize), 8);
    EXPECT_EQ(Dispatch(r).result, 0);
    RecordedCall c = assistant_.Last();
    EXPECT_EQ(c.qualifier, std::vector<uint8_t>(4, 0x11));
    EXPECT_EQ(c.data, std::vector<uint8_t>(8, 0x22));
    EXPECT_EQ(c.address.selector, FourCC("pmnh"));
    EXPECT_EQ(c.client, kFakeClientPort);
    EXPECT_EQ(c.flag, 1u);
}

TEST_F(Decode, GetDeviceStatesReplyCarriesOneStateOutOfLine) {
    Answer a = Dispatch(SampleRequest(kGetDeviceStates));
    // 56 bytes: 24 header, 4 descriptor count, 16 out-of-line descriptor, 8 NDR record, 4 count.
    ASSERT_EQ(a.bytes.size(), 56u);
    RegionReply r;
    std::memcpy(&r, a.bytes.data(), sizeof(r));
    EXPECT_TRUE(r.head.msgh_bits & MACH_MSGH_BITS_COMPLEX);
    EXPECT_EQ(r.body.msgh_descriptor_count, 1u);
    EXPECT_EQ(r.region.type, MACH_MSG_OOL_DESCRIPTOR);
    // With deallocate set, the kernel takes the region away from the sender when the reply is
    // sent, so the server does not keep it.
    EXPECT_EQ(r.region.deallocate, 1);
    EXPECT_EQ(r.region.copy, MACH_MSG_VIRTUAL_COPY);
    EXPECT_EQ(r.region.size, 520u);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(std::memcmp(&r.ndr, &NDR_record, 8), 0);
}

}  // namespace
}  // namespace tovra_test
