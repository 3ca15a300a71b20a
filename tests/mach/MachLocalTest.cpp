// The Mach layer within one process: rights, references, notifications, sets, sizes, memory.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestMessages.h"
#include "tests/support/ThreadState.h"

using namespace machtest;

namespace {

// Allocates a receive right only, with no send right, so a send through this name fails until one
// is made. On failure the EXPECT_EQ records the error but the function still returns, and callers
// may then get MACH_PORT_NULL.
mach_port_t NewPort() {
    mach_port_t p = MACH_PORT_NULL;
    EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &p), KERN_SUCCESS);
    return p;
}

// Makes a send right under the same name as the receive right, so one name holds both. Tests then
// send with COPY_SEND without using it up, and finish with mach_port_destroy, which drops every
// right the name holds.
mach_port_t NewPortWithSend() {
    mach_port_t p = NewPort();
    EXPECT_EQ(mach_port_insert_right(mach_task_self(), p, p, MACH_MSG_TYPE_MAKE_SEND),
              KERN_SUCCESS);
    return p;
}

}  // namespace

// Traces one message to the task's own port. The local field comes back as the receiving name with
// a PORT_SEND disposition from the copied right, and the remote field is null because no reply
// right was sent.
TEST(MachLocal, SendAndReceiveToOwnPort) {
    mach_port_t p = NewPortWithSend();
    ASSERT_EQ(SendValue(p, 42, 7), MACH_MSG_SUCCESS);
    AnyRcv r;
    ASSERT_EQ(Receive(p, r, 1000), MACH_MSG_SUCCESS);
    EXPECT_EQ(r.header.msgh_id, 42);
    // msgh_size is the sent size without the trailer; the trailer's own size is checked separately
    // below.
    EXPECT_EQ(r.header.msgh_size, sizeof(ValueMsg));
    EXPECT_EQ(r.header.msgh_local_port, p);
    EXPECT_EQ(r.header.msgh_remote_port, MACH_PORT_NULL);
    EXPECT_EQ(MACH_MSGH_BITS_LOCAL(r.header.msgh_bits), MACH_MSG_TYPE_PORT_SEND);
    EXPECT_EQ(r.value.msg.value, 7);
    EXPECT_EQ(r.value.trailer.msgh_trailer_size, sizeof(mach_msg_trailer_t));
    EXPECT_EQ(mach_port_destroy(mach_task_self(), p), KERN_SUCCESS);
}

// A 30 ms wait and a zero-timeout poll must both end as a timeout on an empty queue, and not with
// some other status.
TEST(MachLocal, ReceiveTimesOutOnEmptyPort) {
    mach_port_t p = NewPort();
    AnyRcv r;
    EXPECT_EQ(Receive(p, r, 30), MACH_RCV_TIMED_OUT);
    EXPECT_EQ(Receive(p, r, 0), MACH_RCV_TIMED_OUT);
    mach_port_destroy(mach_task_self(), p);
}

TEST(MachLocal, InvalidNames) {
    AnyRcv r;
    // For the same name that names no right here, a receive reports an invalid name but a send
    // reports an invalid destination.
    EXPECT_EQ(Receive(0x7777703, r, 0), MACH_RCV_INVALID_NAME);
    EXPECT_EQ(SendValue(0x7777703, 1, 1), MACH_SEND_INVALID_DEST);
    mach_port_t p = NewPort();  // receive right only: no send right to copy
    EXPECT_EQ(SendValue(p, 1, 1), MACH_SEND_INVALID_DEST);
    // MAKE_SEND builds a send right from the receive right for this one message, so the send
    // succeeds where the copy failed. The message stays queued and goes away with the port.
    EXPECT_EQ(SendValue(p, 1, 1, MACH_MSG_TYPE_MAKE_SEND), MACH_MSG_SUCCESS);
    // deallocate only takes send-type rights, so a name holding only a receive right is refused as
    // an invalid right.
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), p), KERN_INVALID_RIGHT);
    // Dropping the single receive reference destroys the port; the repeated call then finds the
    // name gone.
    EXPECT_EQ(mach_port_mod_refs(mach_task_self(), p, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
    EXPECT_EQ(mach_port_mod_refs(mach_task_self(), p, MACH_PORT_RIGHT_RECEIVE, -1),
              KERN_INVALID_NAME);
}

// Counts send references: one from NewPortWithSend plus two makes 3. A change of -4 would go below
// zero, so it is refused and the count stays 3. COPY_SEND consumes none, so all three sends keep
// the count, and only the three deallocations bring it to 0.
TEST(MachLocal, SendRightReferences) {
    mach_port_t p = NewPortWithSend();
    ASSERT_EQ(mach_port_mod_refs(mach_task_self(), p, MACH_PORT_RIGHT_SEND, 2), KERN_SUCCESS);
    EXPECT_EQ(mach_port_mod_refs(mach_task_self(), p, MACH_PORT_RIGHT_SEND, -4),
              KERN_INVALID_VALUE);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(SendValue(p, i, i), MACH_MSG_SUCCESS);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), p), KERN_SUCCESS);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), p), KERN_SUCCESS);
    EXPECT_EQ(SendValue(p, 9, 9), MACH_MSG_SUCCESS);  // one reference left
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), p), KERN_SUCCESS);
    // With no send reference left, the name still denotes the receive right, so this send fails
    // but the receives below still work on p.
    EXPECT_EQ(SendValue(p, 9, 9), MACH_SEND_INVALID_DEST);
    AnyRcv r;
    int got = 0;
    // Drains until a 50 ms timeout: the three loop sends plus the one after two deallocations make
    // 4.
    while (Receive(p, r, 50) == MACH_MSG_SUCCESS)
        ++got;
    EXPECT_EQ(got, 4);
    mach_port_destroy(mach_task_self(), p);
}

TEST(MachLocal, NoSendersWhenLastSendRightGoes) {
    mach_port_t p = NewPort();
    // Starts as 1 so the check below shows the call overwrote it with null, meaning no earlier
    // request existed.
    mach_port_t prev = 1;
    // The notice goes to p itself through a send-once right made from p, with a sync value of 1.
    ASSERT_EQ(mach_port_request_notification(mach_task_self(), p, MACH_NOTIFY_NO_SENDERS, 1, p,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &prev),
              KERN_SUCCESS);
    EXPECT_EQ(prev, MACH_PORT_NULL);
    AnyRcv r;
    EXPECT_EQ(Receive(p, r, 20), MACH_RCV_TIMED_OUT);  // no send right was ever made
    ASSERT_EQ(mach_port_insert_right(mach_task_self(), p, p, MACH_MSG_TYPE_MAKE_SEND),
              KERN_SUCCESS);
    EXPECT_EQ(Receive(p, r, 20), MACH_RCV_TIMED_OUT);
    // This removes the only send right made so far, which is what triggers the no-senders notice.
    ASSERT_EQ(mach_port_deallocate(mach_task_self(), p), KERN_SUCCESS);
    ASSERT_EQ(Receive(p, r, 1000), MACH_MSG_SUCCESS);
    EXPECT_EQ(r.header.msgh_id, MACH_NOTIFY_NO_SENDERS);
    EXPECT_EQ(r.header.msgh_local_port, p);
    // Reads the received buffer as the notification layout, so AnyRcv must be at least as large as
    // that structure.
    const auto& n = reinterpret_cast<const mach_no_senders_notification_t&>(r);
    // not_count is the port's make-send count: one send right was ever made, at the insert above.
    EXPECT_EQ(n.not_count, 1u);
    // A second deallocation-free wait shows the request fired once and was not rearmed.
    EXPECT_EQ(Receive(p, r, 20), MACH_RCV_TIMED_OUT);  // one-shot
    mach_port_destroy(mach_task_self(), p);
}

// A send-once right made from events travels to holder and is read back out of the port
// descriptor. Dropping it unused must send events a send-once notice, which holds only a header.
TEST(MachLocal, UnusedSendOnceRightNotifiesItsPort) {
    mach_port_t events = NewPort();
    mach_port_t holder = NewPortWithSend();
    ASSERT_EQ(SendPort(holder, 1, events, MACH_MSG_TYPE_MAKE_SEND_ONCE), MACH_MSG_SUCCESS);
    AnyRcv r;
    ASSERT_EQ(Receive(holder, r, 1000), MACH_MSG_SUCCESS);
    mach_port_t once = r.ports.msg.ports[0].name;
    EXPECT_EQ(r.ports.msg.ports[0].disposition, MACH_MSG_TYPE_PORT_SEND_ONCE);
    ASSERT_TRUE(MACH_PORT_VALID(once));
    EXPECT_EQ(Receive(events, r, 20), MACH_RCV_TIMED_OUT);
    ASSERT_EQ(mach_port_deallocate(mach_task_self(), once), KERN_SUCCESS);
    // The plug-in's event receive takes at most 32 bytes: the notice fits exactly.
    mach_send_once_notification_t n{};
    // The 32-byte limit is a 24-byte header plus an 8-byte minimal trailer.
    ASSERT_EQ(mach_msg(&n.not_header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, 32, events, 1000,
                       MACH_PORT_NULL),
              MACH_MSG_SUCCESS);
    EXPECT_EQ(n.not_header.msgh_id, MACH_NOTIFY_SEND_ONCE);
    EXPECT_EQ(n.not_header.msgh_size, sizeof(mach_msg_header_t));
    EXPECT_EQ(n.not_header.msgh_local_port, events);
    mach_port_destroy(mach_task_self(), events);
    mach_port_destroy(mach_task_self(), holder);
}

// The reply right travels in the request header as a send-once right made from reply. The server
// side moves it into one answer; a second move finds the name gone, and because the right was used
// no send-once notice follows on reply.
TEST(MachLocal, UsedSendOnceRightIsConsumedWithoutNotice) {
    mach_port_t p = NewPort();
    mach_port_t reply = NewPort();
    mach_port_t srv = NewPortWithSend();
    ASSERT_EQ(SendValue(srv, 10, 1, MACH_MSG_TYPE_COPY_SEND, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE),
              MACH_MSG_SUCCESS);
    AnyRcv r;
    ASSERT_EQ(Receive(srv, r, 1000), MACH_MSG_SUCCESS);
    EXPECT_EQ(MACH_MSGH_BITS_REMOTE(r.header.msgh_bits), MACH_MSG_TYPE_PORT_SEND_ONCE);
    mach_port_t once = r.header.msgh_remote_port;
    ASSERT_EQ(SendValue(once, 110, 2, MACH_MSG_TYPE_MOVE_SEND_ONCE), MACH_MSG_SUCCESS);
    // The first move consumed the send-once right, so the same name is now no destination at all.
    EXPECT_EQ(SendValue(once, 110, 3, MACH_MSG_TYPE_MOVE_SEND_ONCE), MACH_SEND_INVALID_DEST);
    ASSERT_EQ(Receive(reply, r, 1000), MACH_MSG_SUCCESS);
    EXPECT_EQ(r.header.msgh_id, 110);
    EXPECT_EQ(MACH_MSGH_BITS_LOCAL(r.header.msgh_bits), MACH_MSG_TYPE_PORT_SEND_ONCE);
    // Only the answer is queued: a used send-once right produces no extra notice.
    EXPECT_EQ(Receive(reply, r, 50), MACH_RCV_TIMED_OUT);
    for (mach_port_t x : {p, reply, srv})
        mach_port_destroy(mach_task_self(), x);
}

TEST(MachLocal, TooSmallBufferIsAnErrorNotATruncation) {
    mach_port_t p = NewPortWithSend();
    ASSERT_EQ(SendValue(p, 1, 1), MACH_MSG_SUCCESS);
    ASSERT_EQ(SendValue(p, 2, 2), MACH_MSG_SUCCESS);
    AnyRcv r;
    // Fills the buffer with a marker byte so any write past the receive limit would show.
    std::memset(&r, 0xAB, sizeof(r));
    // Room for the message but not its trailer.
    EXPECT_EQ(mach_msg(&r.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof(ValueMsg), p, 100,
                       MACH_PORT_NULL),
              MACH_RCV_TOO_LARGE);
    // Index sizeof(ValueMsg) is the first byte past the limit given to mach_msg.
    EXPECT_EQ(r.raw[sizeof(ValueMsg)], 0xAB);  // nothing written past the buffer
    // With MACH_RCV_LARGE the message stays and its size is reported.
    EXPECT_EQ(mach_msg(&r.header, MACH_RCV_MSG | MACH_RCV_LARGE | MACH_RCV_TIMEOUT, 0, 24, p, 100,
                       MACH_PORT_NULL),
              MACH_RCV_TOO_LARGE);
    // The reported size covers message plus trailer, that is, the receive size needed, not just
    // sizeof(ValueMsg).
    EXPECT_EQ(r.header.msgh_size, sizeof(ValueRcv));
    ASSERT_EQ(Receive(p, r, 100), MACH_MSG_SUCCESS);
    // Without MACH_RCV_LARGE the too-large first message was dropped; with it the second stayed
    // queued, so id 2 arrives next.
    EXPECT_EQ(r.header.msgh_id, 2);  // the first one was destroyed
    mach_port_destroy(mach_task_self(), p);
}

// A port set takes messages from any member, and a port moved out of it goes back to being
// received on directly. A set cannot contain itself, so that move is refused as an invalid right.
TEST(MachLocal, PortSetReceivesFromEveryMember) {
    mach_port_t set = MACH_PORT_NULL;
    ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_PORT_SET, &set), KERN_SUCCESS);
    mach_port_t a = NewPortWithSend(), b = NewPortWithSend();
    ASSERT_EQ(mach_port_move_member(mach_task_self(), a, set), KERN_SUCCESS);
    ASSERT_EQ(mach_port_move_member(mach_task_self(), b, set), KERN_SUCCESS);
    EXPECT_EQ(mach_port_move_member(mach_task_self(), set, set), KERN_INVALID_RIGHT);
    ASSERT_EQ(SendValue(a, 1, 10), MACH_MSG_SUCCESS);
    ASSERT_EQ(SendValue(b, 2, 20), MACH_MSG_SUCCESS);
    AnyRcv r;
    std::vector<mach_port_t> from;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Receive(set, r, 1000), MACH_MSG_SUCCESS);
        from.push_back(r.header.msgh_local_port);
        // Each value is ten times its id, which ties every received message to the member it was
        // sent to.
        EXPECT_EQ(r.value.msg.value, r.header.msgh_id * 10);
    }
    // The order in which members are served is not fixed, so the names are compared after sorting.
    std::sort(from.begin(), from.end());
    EXPECT_EQ(from, (std::vector<mach_port_t>{std::min(a, b), std::max(a, b)}));
    EXPECT_EQ(Receive(set, r, 20), MACH_RCV_TIMED_OUT);
    // Moving to MACH_PORT_NULL takes a out of any set, so its next message is seen on a and not on
    // the set.
    ASSERT_EQ(mach_port_move_member(mach_task_self(), a, MACH_PORT_NULL), KERN_SUCCESS);
    ASSERT_EQ(SendValue(a, 3, 30), MACH_MSG_SUCCESS);
    EXPECT_EQ(Receive(set, r, 20), MACH_RCV_TIMED_OUT);
    EXPECT_EQ(Receive(a, r, 100), MACH_MSG_SUCCESS);
    for (mach_port_t x : {a, b, set})
        mach_port_destroy(mach_task_self(), x);
}

using tovra::test::WaitUntilAsleep;

TEST(MachLocal, WaitingReceiverWakesWhenPortDies) {
    mach_port_t p = NewPort();
    // Starts at success so the check below fails if the thread never stored a result.
    std::atomic<mach_msg_return_t> result{MACH_MSG_SUCCESS};
    std::atomic<pid_t> tid{0};
    std::thread t([&] {
        AnyRcv r;
        // The tid is published before the receive, so the main thread can tell which thread to
        // watch.
        tid = gettid();
        // The 60 s timeout keeps the receiver blocked long past the destroy below, so only the
        // port's death can end the wait in time.
        result = Receive(p, r, 60000);
    });
    // Spins until the thread has started and stored its tid.
    while (tid == 0)
        std::this_thread::yield();
    // Destroyed before the receive began, the name would be invalid rather than dead.
    ASSERT_TRUE(WaitUntilAsleep(tid)) << "receiver never blocked";
    mach_port_destroy(mach_task_self(), p);
    t.join();
    EXPECT_EQ(result.load(), MACH_RCV_PORT_DIED);
}

// Four threads each send 200 messages carrying their index as id and a running count as value.
// Messages of different senders may interleave, but each sender's must arrive in its own order,
// which next[] tracks.
TEST(MachLocal, ManyThreadsSendOneReceives) {
    mach_port_t p = NewPortWithSend();
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_EQ(SendValue(p, t, i), MACH_MSG_SUCCESS);
        });
    }
    std::vector<int> next(kThreads, 0);
    AnyRcv r;
    for (int n = 0; n < kThreads * kEach; ++n) {
        ASSERT_EQ(Receive(p, r, 5000), MACH_MSG_SUCCESS);
        int t = r.header.msgh_id;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // next[t] holds the value the next message from sender t must carry; e.g. after sender 2's
        // values 0 and 1, it expects 2.
        EXPECT_EQ(r.value.msg.value, next[t]++);  // order kept per sender
    }
    for (auto& s : senders)
        s.join();
    mach_port_destroy(mach_task_self(), p);
}

// With 4096-byte pages, 10000 bytes span three pages. Memory the layer did not allocate, such as a
// heap vector, is refused, and a page already released is refused a second time.
TEST(MachLocal, VmAllocateGivesZeroedPagesAndOnlyReleasesItsOwn) {
    vm_address_t a = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &a, 10000, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a % vm_page_size, 0u);
    const auto* p = reinterpret_cast<const uint8_t*>(a);
    // Only the first 10000 requested bytes are checked; the rest of the last page is not.
    for (size_t i = 0; i < 10000; ++i)
        ASSERT_EQ(p[i], 0);
    std::vector<uint8_t> heap(8192);
    EXPECT_EQ(vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(heap.data()), 8192),
              KERN_INVALID_ADDRESS);
    // Release the middle page, then the rest piece by piece.
    EXPECT_EQ(vm_deallocate(mach_task_self(), a + vm_page_size, vm_page_size), KERN_SUCCESS);
    EXPECT_EQ(vm_deallocate(mach_task_self(), a + vm_page_size, vm_page_size),
              KERN_INVALID_ADDRESS);
    // One byte rounds up to the whole first page.
    EXPECT_EQ(vm_deallocate(mach_task_self(), a, 1), KERN_SUCCESS);
    // 100 bytes releases the whole third page, so the range is now all gone and the full-length
    // release below is refused.
    EXPECT_EQ(vm_deallocate(mach_task_self(), a + 2 * vm_page_size, 100), KERN_SUCCESS);
    EXPECT_EQ(vm_deallocate(mach_task_self(), a, 10000), KERN_INVALID_ADDRESS);

    // A page in a hole more than a page past a range's end is nobody's: refused, and the range
    // before the hole does not grow over it.
    const vm_size_t page = vm_page_size;
    // Five pages; releasing pages 1 to 3 leaves only pages 0 and 4.
    ASSERT_EQ(vm_allocate(mach_task_self(), &a, 5 * page, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    ASSERT_EQ(vm_deallocate(mach_task_self(), a + page, 3 * page), KERN_SUCCESS);
    EXPECT_EQ(vm_deallocate(mach_task_self(), a + 2 * page, page), KERN_INVALID_ADDRESS);
    // Page 1 lies in the hole, so the two-page request is refused as a whole and page 0 stays
    // mapped, as the next line shows.
    EXPECT_EQ(vm_deallocate(mach_task_self(), a, 2 * page), KERN_INVALID_ADDRESS);
    EXPECT_EQ(vm_deallocate(mach_task_self(), a, page), KERN_SUCCESS);
    EXPECT_EQ(vm_deallocate(mach_task_self(), a + 4 * page, page), KERN_SUCCESS);
}

// A region of 3 * 4096 + 5 bytes is sent with its pages given up by the sender. It arrives
// page-aligned, writable and exactly that long. mach_msg_destroy then releases it, so a later
// deallocation of the same range is refused.
TEST(MachLocal, OutOfLineRegionArrivesAsOwnedCopy) {
    mach_port_t p = NewPortWithSend();
    vm_address_t buf = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &buf, 3 * 4096 + 5, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    std::memset(reinterpret_cast<void*>(buf), 0x5A, 3 * 4096 + 5);
    // the sender's pages go once sent
    OolMsg m = RegionMessage(p, 3, reinterpret_cast<void*>(buf), 3 * 4096 + 5, true);
    ASSERT_EQ(mach_msg(&m.header, MACH_SEND_MSG, sizeof(m), 0, 0, 0, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(vm_deallocate(mach_task_self(), buf, 4096), KERN_INVALID_ADDRESS);  // already gone
    AnyRcv r;
    ASSERT_EQ(Receive(p, r, 1000), MACH_MSG_SUCCESS);
    // Descriptors are packed: take the pointer by value, never by reference.
    auto* q = static_cast<uint8_t*>(r.ool.msg.data.address);
    const uint32_t size = r.ool.msg.data.size;
    ASSERT_EQ(size, 3 * 4096u + 5);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % vm_page_size, 0u);
    EXPECT_EQ(q[0], 0x5A);
    EXPECT_EQ(q[size - 1], 0x5A);
    q[0] = 1;                     // the receiver may write its copy
    mach_msg_destroy(&r.header);  // releases the region
    EXPECT_EQ(vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(q), size),
              KERN_INVALID_ADDRESS);
    mach_port_destroy(mach_task_self(), p);
}

// Each malformed send must fail with its own code before anything is queued, as the final receive
// checks.
TEST(MachLocal, SendFailsCleanlyOnBadMessages) {
    mach_port_t p = NewPortWithSend();
    ValueMsg m{};
    m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0u);
    m.header.msgh_remote_port = p;
    // 20 bytes is shorter than the header; 30 bytes is also refused with the same code.
    EXPECT_EQ(mach_msg(&m.header, MACH_SEND_MSG, 20, 0, 0, 0, 0), MACH_SEND_MSG_TOO_SMALL);
    EXPECT_EQ(mach_msg(&m.header, MACH_SEND_MSG, 30, 0, 0, 0, 0), MACH_SEND_MSG_TOO_SMALL);
    PortsMsg pm{};
    pm.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0u) | MACH_MSGH_BITS_COMPLEX;
    pm.header.msgh_remote_port = p;
    // Five descriptors do not fit in sizeof(pm), so the message counts as too small rather than as
    // a bad descriptor.
    pm.body.msgh_descriptor_count = 5;  // more than the message holds
    EXPECT_EQ(mach_msg(&pm.header, MACH_SEND_MSG, sizeof(pm), 0, 0, 0, 0), MACH_SEND_MSG_TOO_SMALL);
    pm.body.msgh_descriptor_count = 1;
    // 9 is not a descriptor type the layer accepts, so the send stops at the type check.
    pm.ports[0].type = 9;
    EXPECT_EQ(mach_msg(&pm.header, MACH_SEND_MSG, sizeof(pm), 0, 0, 0, 0), MACH_SEND_INVALID_TYPE);
    pm.ports[0].type = MACH_MSG_PORT_DESCRIPTOR;
    // A name this task holds no right for, so copying a send right from it fails.
    pm.ports[0].name = 0x4444403;
    pm.ports[0].disposition = MACH_MSG_TYPE_COPY_SEND;
    EXPECT_EQ(mach_msg(&pm.header, MACH_SEND_MSG, sizeof(pm), 0, 0, 0, 0), MACH_SEND_INVALID_RIGHT);
    AnyRcv r;
    EXPECT_EQ(Receive(p, r, 20), MACH_RCV_TIMED_OUT);  // nothing half-sent
    mach_port_destroy(mach_task_self(), p);
}

TEST(MachLocal, ErrorStrings) {
    // Known codes map to fixed texts; the unknown code below must still get a string and not null.
    EXPECT_STREQ(mach_error_string(KERN_SUCCESS), "(os/kern) successful");
    EXPECT_STREQ(mach_error_string(MACH_SEND_INVALID_DEST), "(ipc/send) invalid destination port");
    EXPECT_NE(mach_error_string(0x12345678), nullptr);
}

namespace {}  // namespace

// Large regions reuse buffers the receiver has released: a region still held must never change,
// and a released one must never show up again under the receiver's feet.
TEST(MachLocal, LargeRegionsKeepTheirBytesWhileHeld) {
    // Over 12 rounds each region is filled with round + 1, so the byte to expect in held[i] is i +
    // 1. Odd rounds release their region at once, freeing buffers for the next rounds.
    mach_port_t p = NewPortWithSend();
    constexpr uint32_t kSize = 4147200;
    std::vector<uint8_t> src(kSize);
    std::vector<void*> held;
    for (int round = 0; round < 12; ++round) {
        std::memset(src.data(), round + 1, kSize);
        ASSERT_EQ(SendRegion(p, src.data(), kSize), MACH_MSG_SUCCESS);
        AnyRcv r;
        ASSERT_EQ(Receive(p, r, 2000), MACH_MSG_SUCCESS);
        ASSERT_EQ(r.ool.msg.data.size, kSize);
        void* address = r.ool.msg.data.address;
        held.push_back(address);
        // Keep every other region; release the rest at once so their buffers come back.
        if (round % 2 == 1) {
            ASSERT_EQ(
                vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(held.back()), kSize),
                KERN_SUCCESS);
            // A null slot marks a released region, which the check loop skips.
            held.back() = nullptr;
        }
    }
    for (size_t i = 0; i < held.size(); ++i) {
        if (!held[i]) continue;
        EXPECT_TRUE(AllBytesAre(held[i], kSize, static_cast<uint8_t>(i + 1))) << "region " << i;
        // A write into a held region must be allowed before it is released.
        static_cast<uint8_t*>(held[i])[0] = 0xEE;  // the receiver may write its copy
        EXPECT_EQ(vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(held[i]), kSize),
                  KERN_SUCCESS);
    }
    // A region released in part is not handed back; the rest stays readable.
    std::memset(src.data(), 0x77, kSize);
    ASSERT_EQ(SendRegion(p, src.data(), kSize), MACH_MSG_SUCCESS);
    AnyRcv r;
    ASSERT_EQ(Receive(p, r, 2000), MACH_MSG_SUCCESS);
    // Only the first page of this region is released below; the next region must not land on the
    // rest of it.
    auto a = reinterpret_cast<vm_address_t>(r.ool.msg.data.address);
    EXPECT_EQ(vm_deallocate(mach_task_self(), a, vm_page_size), KERN_SUCCESS);
    std::memset(src.data(), 0x78, kSize);
    ASSERT_EQ(SendRegion(p, src.data(), kSize), MACH_MSG_SUCCESS);
    AnyRcv r2;
    ASSERT_EQ(Receive(p, r2, 2000), MACH_MSG_SUCCESS);
    // The tail of the partly released region still holds 0x77, while the new region holds 0x78.
    EXPECT_TRUE(AllBytesAre(reinterpret_cast<void*>(a + vm_page_size), kSize - vm_page_size, 0x77));
    EXPECT_TRUE(AllBytesAre(r2.ool.msg.data.address, kSize, 0x78));
    EXPECT_EQ(vm_deallocate(mach_task_self(), a + vm_page_size, kSize - vm_page_size),
              KERN_SUCCESS);
    mach_msg_destroy(&r2.header);
    mach_port_destroy(mach_task_self(), p);
}

// Memory the sender cannot read is refused at every size, pooled or not, and leaves the pool
// usable; before, a pooled region faulted inside mach_msg.
TEST(MachLocal, UnreadableRegionIsRefusedAtAnySize) {
    // Sizes are one page, just below and at kTovraPooledOutOfLine, and one large size. For each,
    // the memory is spoiled three ways: all unreadable, last page unreadable, or last page
    // unmapped. Every bad send must be refused, and the same send must go through once the memory
    // is readable again.
    mach_port_t p = NewPortWithSend();
    const uint32_t page = static_cast<uint32_t>(vm_page_size);
    enum class Bad { All, LastPage, Hole };
    for (uint32_t size : {page, kTovraPooledOutOfLine - page, kTovraPooledOutOfLine, 4147200u}) {
        for (Bad bad : {Bad::All, Bad::LastPage, Bad::Hole}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, case " << static_cast<int>(bad));
            // Rounds the size up to whole pages; with size equal to one page, length is one page,
            // so the last-page cases spoil the whole mapping.
            const size_t length = (size + page - 1) / page * page;
            void* m =
                mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(m, MAP_FAILED);
            std::memset(m, 0x3C, length);
            auto* last = static_cast<uint8_t*>(m) + length - page;
            const int spoiled = bad == Bad::All        ? mprotect(m, length, PROT_NONE)
                                : bad == Bad::LastPage ? mprotect(last, page, PROT_NONE)
                                                       : munmap(last, page);
            ASSERT_EQ(spoiled, 0);
            EXPECT_EQ(SendRegion(p, m, size), MACH_SEND_INVALID_MEMORY);
            AnyRcv r;
            EXPECT_EQ(Receive(p, r, 0), MACH_RCV_TIMED_OUT);  // a refused send queues nothing
            // Readable again (without the unmapped page): the same send goes through.
            const size_t readable = bad == Bad::Hole ? length - page : length;
            ASSERT_EQ(mprotect(m, readable, PROT_READ | PROT_WRITE), 0);
            // e.g. size of one page in the hole case: readable is 0, so sent is 0 and the
            // follow-up carries an empty region.
            const uint32_t sent = std::min(size, static_cast<uint32_t>(readable));
            ASSERT_EQ(SendRegion(p, m, sent), MACH_MSG_SUCCESS);
            ASSERT_EQ(Receive(p, r, 5000), MACH_MSG_SUCCESS);
            EXPECT_TRUE(AllBytesAre(r.ool.msg.data.address, sent, 0x3C));
            mach_msg_destroy(&r.header);
            munmap(m, readable);
        }
    }
    mach_port_destroy(mach_task_self(), p);
}

namespace {

// Builds the answer to a request: it goes to the request's reply port, with the reply right's type
// as the remote disposition and no local right. The id grows by 100 (600 becomes 700) and the
// value by 1000. Returning TRUE tells the server loop the request was handled.
boolean_t AddThousand(mach_msg_header_t* in, mach_msg_header_t* out) {
    auto* reply = reinterpret_cast<ValueMsg*>(out);
    // The remote bits of a received request give the type of its reply right, e.g. PORT_SEND_ONCE,
    // and reusing them moves that right back with the answer.
    reply->header.msgh_bits = MACH_MSGH_BITS(MACH_MSGH_BITS_REMOTE(in->msgh_bits), 0u);
    reply->header.msgh_remote_port = in->msgh_remote_port;
    reply->header.msgh_id = in->msgh_id + 100;
    reply->header.msgh_size = sizeof(ValueMsg);
    reply->ndr = NDR_record;
    reply->value = reinterpret_cast<ValueMsg*>(in)->value + 1000;
    return TRUE;
}

}  // namespace

// Runs mach_msg_server on its own thread, with replies up to 256 bytes, while three clients each
// make 100 combined send-and-receive calls. All 300 must get the right answer. Destroying the
// service port while the loop waits then ends it with MACH_RCV_PORT_DIED.
TEST(MachLocal, ServerLoopAnswersClientsOnManyThreads) {
    mach_port_t service = NewPortWithSend();
    std::atomic<mach_msg_return_t> serverResult{MACH_MSG_SUCCESS};
    std::atomic<pid_t> serverTid{0};
    std::thread server([&] {
        serverTid = gettid();
        serverResult = mach_msg_server(AddThousand, 256, service, 0);
    });
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int t = 0; t < 3; ++t) {
        clients.emplace_back([&, t] {
            // Each client thread uses its own reply port, so an answer cannot reach another
            // thread's receive.
            const mach_port_t reply = mig_get_reply_port();  // one per thread
            for (int i = 0; i < 100; ++i) {
                AnyRcv r{};
                auto& m = reinterpret_cast<ValueMsg&>(r);
                m.header = RequestHeader(service, reply, 600);
                // The value encodes thread and round, so an answer meant for another call fails
                // the check below.
                m.value = t * 1000000 + i;
                if (mach_msg(&m.header, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TIMEOUT,
                             sizeof(ValueMsg), sizeof(r), reply, 5000,
                             MACH_PORT_NULL) == MACH_MSG_SUCCESS &&
                    r.header.msgh_id == 700 && r.value.msg.value == t * 1000000 + i + 1000)
                    ++answered;
            }
        });
    }
    for (auto& c : clients)
        c.join();
    EXPECT_EQ(answered.load(), 300);
    // Destroyed while the loop waits in its receive (between two receives the name would
    // already be invalid, a different ending).
    ASSERT_TRUE(WaitUntilAsleep(serverTid)) << "server loop never waited";
    mach_port_destroy(mach_task_self(), service);  // ends the server loop
    server.join();
    EXPECT_EQ(serverResult.load(), MACH_RCV_PORT_DIED);
}

// A reply port the forking thread cached names nothing in the child: the child gets a fresh one
// that it can receive on.
TEST(MachLocal, ChildGetsItsOwnReplyPort) {
    // Makes sure the forking thread has a cached reply port, which is the case the child must not
    // inherit.
    ASSERT_NE(mig_get_reply_port(), MACH_PORT_NULL);  // cached before the fork
    pid_t child = fork();
    if (child == 0) {
        // A child that hangs is killed by the alarm instead of blocking waitpid; exit codes 2 to 5
        // tell which step failed.
        alarm(5);
        mach_port_t reply = mig_get_reply_port();
        if (reply == MACH_PORT_NULL) _exit(2);
        if (SendValue(reply, 7, 7, MACH_MSG_TYPE_MAKE_SEND) != MACH_MSG_SUCCESS) _exit(3);
        AnyRcv r;
        if (Receive(reply, r, 1000) != MACH_MSG_SUCCESS || r.header.msgh_id != 7) _exit(4);
        // After the port is released, asking again must hand out a new one, checked by the exit
        // code.
        mig_dealloc_reply_port(reply);
        _exit(mig_get_reply_port() != MACH_PORT_NULL ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_NE(mig_get_reply_port(), MACH_PORT_NULL);  // the parent's is untouched
}

// fork() while another thread is busy in the layer: the child neither deadlocks nor inherits
// any right, and can use the layer afresh.
TEST(MachLocal, ForkWhileBusyGivesTheChildAnEmptySpace) {
    // A second thread keeps sending, receiving and allocating while the main thread forks ten
    // times. Each child must find p unusable and still be able to make and use a port of its own.
    mach_port_t p = NewPortWithSend();
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        AnyRcv r;
        while (!stop) {
            SendValue(p, 1, 1);
            if (Receive(p, r, 100) == MACH_MSG_SUCCESS) mach_msg_destroy(&r.header);
            vm_address_t a = 0;
            vm_allocate(mach_task_self(), &a, 3 * vm_page_size, VM_FLAGS_ANYWHERE);
            vm_deallocate(mach_task_self(), a, 3 * vm_page_size);
        }
    });
    for (int i = 0; i < 10; ++i) {
        pid_t child = fork();
        if (child == 0) {
            alarm(5);  // a deadlocked child dies instead of hanging the test
            // The parent's rights are not inherited, so p names nothing in the child.
            if (SendValue(p, 1, 1) != MACH_SEND_INVALID_DEST) _exit(2);
            mach_port_t q = MACH_PORT_NULL;
            if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &q) != KERN_SUCCESS ||
                SendValue(q, 5, 5, MACH_MSG_TYPE_MAKE_SEND) != MACH_MSG_SUCCESS)
                _exit(3);
            AnyRcv r;
            _exit(Receive(q, r, 1000) == MACH_MSG_SUCCESS && r.header.msgh_id == 5 ? 0 : 4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    stop = true;
    busy.join();
    mach_port_destroy(mach_task_self(), p);
}

namespace {

// Requests with id kHeld wait at the server until the test lets them go.
constexpr mach_msg_id_t kHeld = 601;
// Shared between the server thread's handler and the test through gHeld, guarded by mutex. arrived
// counts held requests that reached the handler; released lets them finish.
struct HeldRequests {
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    bool released = false;
};
HeldRequests* gHeld = nullptr;

// For a held request, signals its arrival and then waits for release, for at most 10 s, so a test
// that fails early does not hang the server loop. Every other request is answered at once.
boolean_t AddThousandWhenReleased(mach_msg_header_t* in, mach_msg_header_t* out) {
    if (in->msgh_id == kHeld) {
        std::unique_lock lock(gHeld->mutex);
        ++gHeld->arrived;
        gHeld->cv.notify_all();
        gHeld->cv.wait_for(lock, std::chrono::seconds(10), [] { return gHeld->released; });
    }
    return AddThousand(in, out);
}

// A request whose reply right is the socket end REPLY, claimed to be a send-once right.
bool SendWithForgedReply(int sock, mach_msg_id_t id, int reply) {
    ValueMsg m{};
    // No remote right in the header; the local slot is declared a send-once right even though it
    // stands for a socket.
    m.header.msgh_bits = MACH_MSGH_BITS(0u, MACH_MSG_TYPE_PORT_SEND_ONCE);
    m.header.msgh_size = sizeof(m);
    m.header.msgh_local_port = 1;  // carried: the packet's first descriptor
    m.header.msgh_id = id;
    m.ndr = NDR_record;
    return SendPacket(sock, &m, sizeof(m), {reply});
}

// Writes into SOCK until it takes no more.
void Fill(int sock) {
    char bytes[512] = {};
    // Stops at the first send that fails, which is how a full socket shows with MSG_DONTWAIT, or
    // after 10000 writes.
    for (int i = 0; i < 10000 && send(sock, bytes, sizeof(bytes), MSG_DONTWAIT) > 0; ++i) {
    }
}

// Reads the socket empty without blocking, bounded the same way, so a writer blocked on the other
// end can go on.
void Drain(int sock) {
    char bytes[1024];
    for (int i = 0; i < 10000 && recv(sock, bytes, sizeof(bytes), MSG_DONTWAIT) > 0; ++i) {
    }
}

// True when the server answers VALUE within three seconds.
bool Answered(mach_port_t service, int32_t value) {
    // A fresh reply port for each call, destroyed afterwards, so a late answer to an earlier call
    // cannot be mistaken for this one.
    const mach_port_t reply = NewPort();
    AnyRcv r{};
    auto& m = reinterpret_cast<ValueMsg&>(r);
    m.header = RequestHeader(service, reply, 600);
    m.value = value;
    // True only when the reply arrives within 3000 ms and carries value + 1000.
    const bool ok =
        mach_msg(&m.header, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TIMEOUT, sizeof(ValueMsg),
                 sizeof(r), reply, 3000, MACH_PORT_NULL) == MACH_MSG_SUCCESS &&
        r.value.msg.value == value + 1000;
    mach_port_destroy(mach_task_self(), reply);
    return ok;
}

}  // namespace

// A peer names a socket of its own as the send-once reply right and keeps it full: the server
// loop drops the answer and goes on serving, instead of waiting for the peer.
TEST(MachLocal, ServerLoopDropsAnAnswerItsReplyRightCannotTake) {
    // A unique directory keeps the service path apart from other runs.
    char dir[] = "/tmp/tovra-mach-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/svc";
    const mach_port_t service = ListenAt(path);
    ASSERT_TRUE(MACH_PORT_VALID(service));
    HeldRequests held;
    gHeld = &held;
    std::thread server([&] { mach_msg_server(AddThousandWhenReleased, 256, service, 0); });
    const int sock = ConnectRaw(path);
    const mach_port_t client = ConnectTo(path);
    ASSERT_TRUE(Answered(client, 1));  // both connections accepted
    // Counted after both connections are up, so descriptors made for them are not counted as
    // leaks.
    const int fdsBefore = CountOpenFds();

    // Already full when it arrives: not taken for a send-once right at all.
    int full[2], later[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, full), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, later), 0);
    Fill(full[0]);
    // full[0] is already full when it arrives as a reply right; a correct answer to value 2 shows
    // the loop kept serving.
    ASSERT_TRUE(SendWithForgedReply(sock, 600, full[0]));
    EXPECT_TRUE(Answered(client, 2));

    // Filled while its request is being handled: the answer is dropped with its right.
    ASSERT_TRUE(SendWithForgedReply(sock, kHeld, later[0]));
    {
        std::unique_lock lock(held.mutex);
        // The int predicate is true once at least one held request is in the handler, so later[0]
        // is filled only after its request got in.
        EXPECT_TRUE(held.cv.wait_for(lock, std::chrono::seconds(5), [&] { return held.arrived; }));
    }
    Fill(later[0]);
    {
        // Set under the lock so the handler's predicate sees it once woken.
        std::lock_guard lock(held.mutex);
        held.released = true;
    }
    held.cv.notify_all();
    // The held request is answered into a full socket; the loop must still answer value 3.
    EXPECT_TRUE(Answered(client, 3));
    // Only the test's own two pairs stay (a reply right the loop just used may close late).
    bool released = false;
    // Polls up to 400 times every 5 ms, about 2 s. The bound allows the four descriptors of the
    // two socket pairs.
    for (int i = 0; i < 400 && !(released = CountOpenFds() <= fdsBefore + 4); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(released) << CountOpenFds() << " descriptors, " << fdsBefore << " before";

    // Unblocks a loop that did wait, so it can be ended.
    Drain(full[1]);
    Drain(later[1]);
    // Closes the raw connection and both pairs before ending the loop by destroying the service
    // port.
    for (int fd : {sock, full[0], full[1], later[0], later[1]})
        close(fd);
    mach_port_destroy(mach_task_self(), service);
    server.join();
    // Cleared only after the server thread has joined, so no handler can still read it.
    gHeld = nullptr;
    mach_port_deallocate(mach_task_self(), client);
    unlink(path.c_str());
    rmdir(dir);
}
