// One arbitrary request through the server's decoder, delivered as the kernel would deliver
// it, with checks of what the server must never do whatever the request holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovra_test {

// Gives the request's descriptors what delivery gives them (real memory for regions, names for
// rights; a message whose descriptors do not fit is not delivered), dispatches it, releases
// what the server left as mach_msg_server would, and aborts when a rule is broken: a reply
// larger than the largest reply or not answering the request's id, or resources left in a
// request the server answered as consumed.
void FuzzOneRequest(const uint8_t* data, size_t size);

}  // namespace tovra_test
