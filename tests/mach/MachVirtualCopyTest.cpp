// Large read-only regions travel by virtual copy: every receiver maps the sender's own pages, and
// whatever the sender or another receiver does afterwards (write, release in part or whole)
// never changes them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <mach/vm_map.h>

#include "TestMessages.h"
#include "tests/support/ProcMaps.h"

using namespace machtest;
using tovra::test::MappedInode;

namespace {

constexpr uint32_t kSize = 4147200;  // a 1920 x 1080 picture

mach_port_t NewPortWithSend() {
    mach_port_t p = MACH_PORT_NULL;
    EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &p), KERN_SUCCESS);
    EXPECT_EQ(mach_port_insert_right(mach_task_self(), p, p, MACH_MSG_TYPE_MAKE_SEND),
              KERN_SUCCESS);
    return p;
}

// The region received on P: its address (size checked).
uint8_t* ReceiveRegion(mach_port_t p, uint32_t size) {
    AnyRcv r;
    if (Receive(p, r, 2000) != MACH_MSG_SUCCESS || r.ool.msg.data.size != size) return nullptr;
    return static_cast<uint8_t*>(r.ool.msg.data.address);
}

struct Sender {
    vm_address_t address = 0;
    Sender(uint32_t size, uint8_t fill) {
        EXPECT_EQ(vm_allocate(mach_task_self(), &address, size, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
        std::memset(reinterpret_cast<void*>(address), fill, size);
    }
    uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(address); }
    kern_return_t Protect(vm_prot_t prot, uint32_t size = kSize) const {
        return vm_protect(mach_task_self(), address, size, FALSE, prot);
    }
};

void Release(void* p, uint32_t size) {
    EXPECT_EQ(vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(p), size),
              KERN_SUCCESS);
}

}  // namespace

TEST(MachVirtualCopy, ReadOnlyRegionIsSharedAndKeptAsSent) {
    mach_port_t a = NewPortWithSend(), b = NewPortWithSend();
    Sender s(kSize, 0x11);
    ASSERT_EQ(s.Protect(VM_PROT_READ), KERN_SUCCESS);
    ASSERT_EQ(SendRegion(a, s.bytes(), kSize), MACH_MSG_SUCCESS);
    ASSERT_EQ(SendRegion(b, s.bytes(), kSize), MACH_MSG_SUCCESS);
    uint8_t* ra = ReceiveRegion(a, kSize);
    uint8_t* rb = ReceiveRegion(b, kSize);
    ASSERT_TRUE(ra && rb);
    // Both receivers map the sender's pages: no copy was made.
    EXPECT_NE(MappedInode(ra), 0u);
    EXPECT_EQ(MappedInode(ra), MappedInode(s.bytes()));
    EXPECT_EQ(MappedInode(rb), MappedInode(s.bytes()));

    // Writable again while held: the sender gets its own pages with the same bytes.
    ASSERT_EQ(s.Protect(VM_PROT_READ | VM_PROT_WRITE), KERN_SUCCESS);
    EXPECT_TRUE(AllBytesAre(s.bytes(), kSize, 0x11));
    std::memset(s.bytes(), 0x22, kSize);
    EXPECT_TRUE(AllBytesAre(ra, kSize, 0x11));
    EXPECT_TRUE(AllBytesAre(rb, kSize, 0x11));
    // The pages arrive read-only; a receiver that makes them writable writes only its own copy.
    ASSERT_EQ(vm_protect(mach_task_self(), reinterpret_cast<vm_address_t>(ra), kSize, FALSE,
                         VM_PROT_READ | VM_PROT_WRITE),
              KERN_SUCCESS);
    ra[0] = 0x33;
    EXPECT_EQ(rb[0], 0x11);
    EXPECT_EQ(s.bytes()[0], 0x22);
    Release(ra, kSize);
    Release(rb, kSize);

    // Once every receiver handed it back, the sender keeps writing its pages in place.
    ASSERT_EQ(s.Protect(VM_PROT_READ), KERN_SUCCESS);
    ASSERT_EQ(SendRegion(a, s.bytes(), kSize), MACH_MSG_SUCCESS);
    uint8_t* again = ReceiveRegion(a, kSize);
    ASSERT_TRUE(again);
    EXPECT_TRUE(AllBytesAre(again, kSize, 0x22));
    const unsigned long pages = MappedInode(s.bytes());
    Release(again, kSize);
    ASSERT_EQ(SendRegion(a, s.bytes(), kSize), MACH_MSG_SUCCESS);  // not yet received
    ASSERT_EQ(s.Protect(VM_PROT_READ | VM_PROT_WRITE), KERN_SUCCESS);
    EXPECT_NE(MappedInode(s.bytes()), pages);  // still out: private pages
    s.bytes()[0] = 0x44;
    uint8_t* late = ReceiveRegion(a, kSize);
    ASSERT_TRUE(late);
    EXPECT_EQ(late[0], 0x22);
    Release(late, kSize);
    Release(s.bytes(), kSize);
    mach_port_destroy(mach_task_self(), a);
    mach_port_destroy(mach_task_self(), b);
}

// A picture-sized region is shareable from the start: its first read-only send moves none of its
// pages (on this kind of machine faulting in fresh pages costs more than the copy itself).
TEST(MachVirtualCopy, AFreshRegionIsZeroedAndLentWithoutMovingItsPages) {
    vm_address_t address = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &address, kSize, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    auto* bytes = reinterpret_cast<uint8_t*>(address);
    EXPECT_TRUE(AllBytesAre(bytes, kSize, 0));
    std::memset(bytes, 0x5a, kSize);
    const unsigned long filled = MappedInode(bytes);
    ASSERT_EQ(vm_protect(mach_task_self(), address, kSize, FALSE, VM_PROT_READ), KERN_SUCCESS);
    EXPECT_EQ(MappedInode(bytes), filled);
    mach_port_t p = NewPortWithSend();
    ASSERT_EQ(SendRegion(p, bytes, kSize), MACH_MSG_SUCCESS);
    uint8_t* received = ReceiveRegion(p, kSize);
    ASSERT_TRUE(received);
    EXPECT_EQ(MappedInode(received), filled);
    EXPECT_TRUE(AllBytesAre(received, kSize, 0x5a));
    Release(received, kSize);
    Release(bytes, kSize);
    mach_port_destroy(mach_task_self(), p);
}

TEST(MachVirtualCopy, WritableRegionIsCopiedAtSendTime) {
    mach_port_t p = NewPortWithSend();
    Sender s(kSize, 0x11);
    ASSERT_EQ(SendRegion(p, s.bytes(), kSize), MACH_MSG_SUCCESS);
    std::memset(s.bytes(), 0x22, kSize);
    uint8_t* r = ReceiveRegion(p, kSize);
    ASSERT_TRUE(r);
    EXPECT_NE(MappedInode(r), MappedInode(s.bytes()));
    EXPECT_TRUE(AllBytesAre(r, kSize, 0x11));
    Release(r, kSize);
    Release(s.bytes(), kSize);
    mach_port_destroy(mach_task_self(), p);
}

// Releasing the sender's pages, wholly or in part, leaves the receiver's alone.
TEST(MachVirtualCopy, SenderReleasingItsPagesLeavesTheReceiversAlone) {
    mach_port_t p = NewPortWithSend();
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "in part");
        Sender s(kSize, 0x55);
        ASSERT_EQ(s.Protect(VM_PROT_READ), KERN_SUCCESS);
        ASSERT_EQ(SendRegion(p, s.bytes(), kSize), MACH_MSG_SUCCESS);
        uint8_t* r = ReceiveRegion(p, kSize);
        ASSERT_TRUE(r);
        const vm_size_t page = vm_page_size;
        if (whole) {
            Release(s.bytes(), kSize);
        } else {
            Release(s.bytes(), static_cast<uint32_t>(page));
            ASSERT_EQ(vm_protect(mach_task_self(), s.address + page, kSize - page, FALSE,
                                 VM_PROT_READ | VM_PROT_WRITE),
                      KERN_SUCCESS);
            std::memset(s.bytes() + page, 0x66, kSize - page);
            ASSERT_EQ(vm_deallocate(mach_task_self(), s.address + page, kSize - page),
                      KERN_SUCCESS);
        }
        EXPECT_TRUE(AllBytesAre(r, kSize, 0x55));
        Release(r, kSize);
    }
    mach_port_destroy(mach_task_self(), p);
}

TEST(MachVirtualCopy, UnreadableRegionIsStillRefused) {
    mach_port_t p = NewPortWithSend();
    Sender s(kSize, 0x3C);
    ASSERT_EQ(s.Protect(VM_PROT_NONE), KERN_SUCCESS);
    EXPECT_EQ(SendRegion(p, s.bytes(), kSize), MACH_SEND_INVALID_MEMORY);
    AnyRcv r;
    EXPECT_EQ(Receive(p, r, 0), MACH_RCV_TIMED_OUT);
    ASSERT_EQ(s.Protect(VM_PROT_READ), KERN_SUCCESS);
    ASSERT_EQ(SendRegion(p, s.bytes(), kSize), MACH_MSG_SUCCESS);
    uint8_t* got = ReceiveRegion(p, kSize);
    ASSERT_TRUE(got);
    EXPECT_TRUE(AllBytesAre(got, kSize, 0x3C));
    Release(got, kSize);
    Release(s.bytes(), kSize);
    mach_port_destroy(mach_task_self(), p);
}

TEST(MachVirtualCopy, ProtectChecksItsArguments) {
    Sender s(kSize, 0);
    std::vector<uint8_t> heap(8192);
    const auto foreign = reinterpret_cast<vm_address_t>(heap.data());
    struct Case {
        vm_address_t address;
        vm_size_t size;
        boolean_t setMaximum;
        vm_prot_t prot;
        kern_return_t expected;
    };
    const Case cases[] = {
        {s.address, kSize, FALSE, VM_PROT_READ, KERN_SUCCESS},
        {s.address, kSize, TRUE, VM_PROT_READ, KERN_INVALID_ARGUMENT},
        {s.address, kSize, FALSE, 0x4, KERN_INVALID_ARGUMENT},
        {foreign, 4096, FALSE, VM_PROT_READ, KERN_INVALID_ADDRESS},
        {s.address, kSize + 2 * vm_page_size, FALSE, VM_PROT_READ, KERN_INVALID_ADDRESS},
        {~vm_address_t{0} - 10, 100, FALSE, VM_PROT_READ, KERN_INVALID_ADDRESS},
        {s.address, 0, FALSE, VM_PROT_READ, KERN_SUCCESS},
        {s.address, kSize, FALSE, VM_PROT_DEFAULT, KERN_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vm_protect(mach_task_self(), c.address, c.size, c.setMaximum, c.prot), c.expected)
            << c.address << " " << c.size << " " << c.prot;
    }
    s.bytes()[0] = 1;  // writable at the end
    Release(s.bytes(), kSize);
}

// The lent pages are sealed: even a receiver that opens the memory's file behind the mapping
// cannot get it writable, so it cannot change what the sender and the other receivers see.
TEST(MachVirtualCopy, ReceiversCannotWriteLentPages) {
    mach_port_t p = NewPortWithSend();
    Sender s(kSize, 0x5A);
    ASSERT_EQ(s.Protect(VM_PROT_READ), KERN_SUCCESS);
    ASSERT_EQ(SendRegion(p, s.bytes(), kSize), MACH_MSG_SUCCESS);
    uint8_t* r = ReceiveRegion(p, kSize);
    ASSERT_TRUE(r);
    char path[96];
    const auto start = reinterpret_cast<uintptr_t>(r);
    std::snprintf(path, sizeof(path), "/proc/self/map_files/%lx-%lx", start,
                  start + ((kSize + vm_page_size - 1) & ~(vm_page_size - 1)));
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        EXPECT_EQ(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
        EXPECT_EQ(pwrite(fd, "x", 1, 0), -1);
        close(fd);
    }
    EXPECT_TRUE(AllBytesAre(s.bytes(), kSize, 0x5A));
    Release(r, kSize);
    Release(s.bytes(), kSize);
    mach_port_destroy(mach_task_self(), p);
}

// What was sent stays as sent because the sender cannot write it either until it asks to.
TEST(MachVirtualCopy, WritingARegionMadeReadOnlyFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Sender s(kSize, 0x10);
    ASSERT_EQ(s.Protect(VM_PROT_READ), KERN_SUCCESS);
    EXPECT_DEATH(s.bytes()[kSize / 2] = 1, "");
    ASSERT_EQ(s.Protect(VM_PROT_READ | VM_PROT_WRITE), KERN_SUCCESS);
    s.bytes()[kSize / 2] = 1;
    EXPECT_EQ(s.bytes()[kSize / 2 + 1], 0x10);
    Release(s.bytes(), kSize);
}
