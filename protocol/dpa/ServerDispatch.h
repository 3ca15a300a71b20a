// Server side of the message set: checks each request that arrived, calls the assistant
// through AssistantInterface and writes the reply, or the 36-byte error reply with the
// generator's codes (-303 unknown id, -304 wrong shape, -300 wrong descriptor or region size).
#pragma once

#include <cstddef>

#include <mach/message.h>

#include "AssistantInterface.h"

namespace CMIO::DPA::Sample::Server {

// Largest reply the server writes; a reply buffer of this size is enough.
inline constexpr size_t kMaxReplySize = sizeof(Messages::ProcessRS422CommandReply);

// Handles one request of the set and writes its reply. Answers false for an id outside the set
// (the reply then holds -303); the caller may offer such a message to other handlers. Without
// an assistant every request of the set is answered -1.
bool DispatchRequest(AssistantInterface* assistant, mach_msg_header_t* request,
                     mach_msg_header_t* reply);

// The assistant the demultiplexer below serves; set once before serving, null to stop.
void SetAssistant(AssistantInterface* assistant);

}  // namespace CMIO::DPA::Sample::Server

// Demultiplexer for mach_msg_server: DispatchRequest on the assistant set above.
boolean_t CMIODPASampleServer(mach_msg_header_t* request, mach_msg_header_t* reply);
