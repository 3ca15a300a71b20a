#include "ModuleError.h"

#include <cstring>
#include <initializer_list>

namespace CamSharedMem {

namespace {

// First byte while a writer is still filling in the rest: claimed, not yet readable.
constexpr char kBusy = 1;

}  // namespace

bool PutModuleError(Segment& seg, const char* prefix, const char* text) {
    char* box = seg.moduleError;
    char expected = 0;
    // Claim the empty mailbox so that two readers leaving a text at once cannot interleave.
    if (!__atomic_compare_exchange_n(&box[0], &expected, kBusy, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return false;
    char full[kModuleErrorSize];
    size_t len = 0;
    for (const char* part : {prefix, text}) {
        if (!part) continue;
        size_t n = strnlen(part, sizeof full - 1 - len);
        memcpy(full + len, part, n);
        len += n;
    }
    full[len] = 0;
    if (len == 0) {
        __atomic_store_n(&box[0], char(0), __ATOMIC_RELEASE);
        return true;
    }
    memcpy(box + 1, full + 1, len);  // the rest, with its terminator
    __atomic_store_n(&box[0], full[0], __ATOMIC_RELEASE);
    return true;
}

bool TakeModuleError(Segment& seg, char* out, size_t size) {
    char* box = seg.moduleError;
    char first = __atomic_load_n(&box[0], __ATOMIC_ACQUIRE);
    if (first == 0 || first == kBusy || size == 0) return false;
    // The mailbox comes from another process: never trust its terminator.
    size_t len = strnlen(box, kModuleErrorSize - 1);
    if (len > size - 1) len = size - 1;
    memcpy(out, box, len);
    out[0] = first;
    out[len] = 0;
    __atomic_store_n(&box[0], char(0), __ATOMIC_RELEASE);
    return true;
}

}  // namespace CamSharedMem
