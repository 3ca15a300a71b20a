// The frame path's threads (the pump and each client's message thread) run ahead of ordinary
// work when the user may have that: real-time round-robin within RLIMIT_RTPRIO, else the lowest
// nice value RLIMIT_NICE allows. An unprivileged user with neither limit raised keeps the
// normal priority; nothing fails.
#pragma once

namespace CMIO::DPA::Sample::Server {

// Applies to the calling thread; logs once per process what it could get.
void RaiseFramePathPriority();

}  // namespace CMIO::DPA::Sample::Server
