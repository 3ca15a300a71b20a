// fork() while another thread is inside this layer: the handlers take every lock of the layer in
// the one order the layer itself uses (space, then regions, then pool), so no thread can hold one
// of them across the fork, and the child starts with no rights and no regions to hand back.
#pragma once

namespace tovra::mach {

// Idempotent; called by every entry point's singleton.
void InstallForkGuard();

// Called in the child: the reply ports threads cached before the fork are gone.
void ForgetReplyPortsInChild();

}  // namespace tovra::mach
