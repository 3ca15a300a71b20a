// Who is attached to a segment, told by the kernel rather than by counts a dead process leaves
// behind. Every attacher holds a shared record lock (open-file-description lock, released by
// the kernel when the process dies) on its segment descriptor while attached; the application
// holds one more, exclusive, for its role. A process that wants to remove or replace the segment
// first converts its own lock to exclusive: that succeeds only when no other attacher lives, and
// keeps newcomers out until the name is gone.
//
// The locks are advisory byte ranges of the segment object; they do not touch its contents.
#pragma once

#include <sys/types.h>

#include <string>

namespace CamSharedMem {

// Offsets of the record locks (not of data).
inline constexpr off_t kAttachedLockByte = 0;
inline constexpr off_t kApplicationLockByte = 1;

// Shared hold on the attached byte. False while another process holds it exclusively (it is
// removing or replacing the segment).
bool ShowPresence(int fd);
// Converts this descriptor's hold to exclusive; true when no other attacher is alive.
bool TakeSoleUse(int fd);
// Lets go of this descriptor's presence. True when no other attacher is alive; the descriptor then
// holds the segment exclusively. Attachers leaving together cannot convert while the others still
// hold theirs, so each lets go and tries once more: the last to let go finds nobody left.
bool LeaveAsLast(int fd);
// True while a descriptor other than this one shows presence.
bool OthersPresent(int fd);
// Exclusive hold on BYTE for a role; false while a live process holds that role.
bool ClaimRole(int fd, off_t byte);
// Lets go of every hold of this descriptor, also when a forked child still shares it.
void DropHolds(int fd);

// True while the shared-memory name stands for the object behind fd.
bool NameStandsFor(const std::string& name, int fd);

// True when a process other than this one has the object behind fd open or mapped, whether or
// not it follows the rules above (a program of another version, say).
bool OpenedElsewhere(int fd);

}  // namespace CamSharedMem
