// libFuzzer entry for the server's request decoder (clang builds only).
#include <cstddef>
#include <cstdint>

#include "ServerFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tovra_test::FuzzOneRequest(data, size);
    return 0;
}
