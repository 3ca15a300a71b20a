// Well-formed requests of every id of the message set, built from the shared layouts, for
// decoder tests and as the fuzzer's seeds. Ports are fake names (real names always end in
// 0x03, these never do); regions are empty.
#pragma once

#include <cstdint>
#include <vector>

#include <mach/message.h>

namespace tovra_test {

inline constexpr mach_port_t kFakeReplyPort = 0x0bad0a01;
inline constexpr mach_port_t kFakeClientPort = 0x0bad0a02;
inline constexpr mach_port_t kFakeNotifyPort = 0x0bad0a04;

// The request of `id` as it arrives: header filled as the receiver sees it (remote = reply
// port moved as send-once, local = the client port). Also ids outside the set (header only).
std::vector<uint8_t> SampleRequest(mach_msg_id_t id);

}  // namespace tovra_test
