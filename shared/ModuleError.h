// The segment's error mailbox: reader processes leave one text for the application, which
// collects it when it detaches. The first text left since the last collection wins.
#pragma once

#include <cstddef>

#include "CamSharedMem.h"

namespace CamSharedMem {

// Leaves prefix + text when the mailbox is empty; cuts the text so that it and its terminating
// NUL fit. Returns false when another text is waiting (or being written).
bool PutModuleError(Segment& seg, const char* prefix, const char* text);

// Copies the waiting text (always terminated, at most size - 1 bytes) into out and empties the
// mailbox. Returns false when there is no complete text.
bool TakeModuleError(Segment& seg, char* out, size_t size);

}  // namespace CamSharedMem
