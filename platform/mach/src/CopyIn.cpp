#include "CopyIn.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "VmRegions.h"

namespace tovra::mach {

mach_msg_return_t CopyIn(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t w = pwrite(fd, p + done, size - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno == EFAULT ? MACH_SEND_INVALID_MEMORY : MACH_SEND_NO_BUFFER;
        if (w == 0) return MACH_SEND_NO_BUFFER;
        done += static_cast<size_t>(w);
    }
    return MACH_MSG_SUCCESS;
}

mach_msg_return_t CopyIn(int fd, void* mapping, const void* data, size_t size) {
    if (size == 0) return MACH_MSG_SUCCESS;
    // Memory this layer mapped and knows readable needs no check (the check walks every page).
    if (VmRegions::Get().Readable(reinterpret_cast<uintptr_t>(data), size)) {
        std::memcpy(mapping, data, size);
        return MACH_MSG_SUCCESS;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
    const auto end = reinterpret_cast<uintptr_t>(data) + size;
    if (end < first) return MACH_SEND_INVALID_MEMORY;
    if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_READ) == 0) {
        std::memcpy(mapping, data, size);
        return MACH_MSG_SUCCESS;
    }
    // ENOMEM: not mapped; EFAULT: mapped without read access. Anything else (an older kernel,
    // device memory) leaves the check to the kernel's own copy.
    if (errno == ENOMEM || errno == EFAULT) return MACH_SEND_INVALID_MEMORY;
    return CopyIn(fd, data, size);
}

}  // namespace tovra::mach
