// libFuzzer entry of one target (clang builds only); TOVRA_FUZZ_RUN names its function.
#include <cstddef>
#include <cstdint>

#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tovra_fuzz::TOVRA_FUZZ_RUN(data, size);
    return 0;
}
