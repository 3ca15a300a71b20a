// Raw packets into a port's connection, written as another process could write them: the
// message bytes and a set of descriptors of any kind (rights, sealed or unsealed memfds of
// various sizes, pipes, sockets of other types).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <mach/message.h>

namespace tovra_fuzz {

inline constexpr size_t kMaxPacketFds = 1 + kTovraMaxDescriptors;

// The descriptors one packet carries; KINDS: low 3 bits the kind, the rest a size choice.
class AttachedFds {
public:
    explicit AttachedFds(const std::vector<uint8_t>& kinds);
    ~AttachedFds();
    AttachedFds(const AttachedFds&) = delete;
    AttachedFds& operator=(const AttachedFds&) = delete;
    const std::vector<int>& Fds() const { return fds_; }

private:
    std::vector<int> fds_;   // attached
    std::vector<int> kept_;  // the other ends, closed with the packet
};

// Kind bytes (see AttachedFds) of each descriptor kind.
enum FdKind : uint8_t {
    kRight = 0,        // a connected AF_UNIX SOCK_SEQPACKET socket
    kSealedMemfd = 1,  // shrink, grow and write sealed
    kPooledMemfd = 2,  // shrink sealed only, as pooled regions are
    kPlainMemfd = 3,   // no seals
    kPipe = 4,
    kStreamSocket = 5,
    kDatagramSocket = 6,
    kEventFd = 7,
};
inline constexpr uint8_t FdSpec(FdKind kind, uint8_t sizeChoice) {
    return uint8_t(kind | (sizeChoice << 3));
}
// Index of a size choice: 0, 1, 100, 4096, 4097, 1 MiB, 1 MiB + 4096, 4147200.
inline constexpr uint8_t kSize100 = 2, kSizeMiB = 5, kSizeFrame = 7;

// Sends PACKET with FDS in one sendmsg (errors are ignored: a refused packet is no message).
void SendPacket(int socket, std::span<const uint8_t> packet, const std::vector<int>& fds);
inline void SendPacket(int socket, std::span<const uint8_t> packet, const AttachedFds& fds) {
    SendPacket(socket, packet, fds.Fds());
}

// A message carrying one out-of-line region of SIZE bytes (POOLED: marked to be handed back).
std::vector<uint8_t> RegionPacket(uint32_t size, bool pooled);

struct PacketSeed {
    uint8_t how;  // receive buffer choice and MACH_RCV_LARGE bit
    std::vector<uint8_t> kinds;
    std::vector<uint8_t> packet;
};
// Packets as the layer itself writes them: plain, with a reply right, with port and region
// descriptors, with a pooled region.
std::vector<PacketSeed> WellFormedPackets();

}  // namespace tovra_fuzz
