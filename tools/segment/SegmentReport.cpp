/*
 * Reads a segment that other processes write and turns it into a text report, a private copy of
 * one picture slot and a running count of new pictures. Shared values are read through the load
 * helpers. CopyFullSlot and PictureCounter never change slot state. They compare each slot's state
 * and timestamp between reads, so a writer may refill a slot at any moment.
 */
#include "SegmentReport.h"

#include <cstring>

using namespace CamSharedMem;

namespace {

void PrintFormat(const VideoFormat& f, FILE* out) {
    fprintf(out, "%d x %d, %.2f fps, code %d\n", f.width, f.height, double(f.frameRate),
            f.pixelFormat);
}

// The mailbox text as printable ASCII; it comes from another process.
void PrintModuleError(const Segment& seg, FILE* out) {
    // The length is bounded by the mailbox size, so text with no terminator still stops, and the
    // loop also stops one byte short of the end. Bytes outside 0x20..0x7E print as escapes, so a
    // newline shows as \x0A.
    size_t len = strnlen(seg.moduleError, kModuleErrorSize);
    fputs("module error:     \"", out);
    for (size_t i = 0; i < len && i < kModuleErrorSize - 1; ++i) {
        unsigned char c = static_cast<unsigned char>(seg.moduleError[i]);
        if (c >= 0x20 && c < 0x7F)
            fputc(c, out);
        else
            fprintf(out, "\\x%02X", c);
    }
    fputs("\"\n", out);
}

}  // namespace

void PrintSegment(const Segment& seg, FILE* out) {
    fprintf(out, "version:          %d\n", __atomic_load_n(&seg.version, __ATOMIC_ACQUIRE));
    fprintf(out, "attach count:     %d (this inspector included)\n",
            __atomic_load_n(&seg.attachCount, __ATOMIC_ACQUIRE));
    fprintf(out, "appRunning:       %d\n", int(LoadFlag(seg.appRunning)));
    fprintf(out, "mobileConnected:  %d\n", int(LoadFlag(seg.mobileConnected)));
    fprintf(out, "blankVideo:       %d\n", int(LoadFlag(seg.blankVideo)));
    uint32_t count = FormatCount(seg);
    fprintf(out, "formats:          %u\n", count);
    for (uint32_t i = 0; i < count; ++i) {
        fprintf(out, "  [%u] ", i);
        PrintFormat(seg.formats[i], out);
    }
    fputs("current format:   ", out);
    PrintFormat(LoadFormat(seg.currentFormat), out);
    // Any state other than full or empty prints as ?.
    for (int i = 0; i < 2; ++i) {
        const Picture& p = seg.pictures[i];
        int32_t state = LoadState(p);
        fprintf(out, "slot %d:           %s, size %u, timestamp %.3f\n", i,
                state == kSlotFull    ? "full"
                : state == kSlotEmpty ? "empty"
                                      : "?",
                PictureBytes(p), double(p.timestamp));
    }
    // A relaxed load is enough because the value is only shown. The code takes 4 bytes per sample
    // and 48 samples per millisecond, so 19200 bytes print as 4800 samples and 100.0 ms.
    uint32_t bytes = __atomic_load_n(&seg.audioBytes, __ATOMIC_RELAXED);
    fprintf(out, "audio FIFO:       %u bytes, %u samples, %.1f ms\n", bytes, bytes / 4,
            bytes / 4 / 48.0);
    PrintModuleError(seg, out);
}

bool CopyFullSlot(const Segment& seg, SlotCopy& out) {
    // The slot is copied and then checked again. If it left the full state or got a new timestamp
    // during the copy, the bytes may mix two pictures, so the copy is retried, up to 20 times. For
    // example, slot 0 full at 1.5 and slot 1 full at 1.2 picks slot 1.
    for (int attempt = 0; attempt < 20; ++attempt) {
        bool full0 = LoadState(seg.pictures[0]) == kSlotFull;
        bool full1 = LoadState(seg.pictures[1]) == kSlotFull;
        if (!full0 && !full1) return false;
        // The older picture is the one a reader would take next.
        int slot =
            full0 && (!full1 || seg.pictures[0].timestamp <= seg.pictures[1].timestamp) ? 0 : 1;
        const Picture& p = seg.pictures[slot];
        float stamp = p.timestamp;
        out.format = LoadFormat(seg.currentFormat);
        out.data.assign(p.data, p.data + PictureBytes(p));
        if (LoadState(p) == kSlotFull && p.timestamp == stamp) {
            out.slot = slot;
            out.timestamp = stamp;
            return true;
        }
    }
    return false;
}

void PictureCounter::Poll(const Segment& seg) {
    for (int i = 0; i < 2; ++i) {
        bool full = LoadState(seg.pictures[i]) == kSlotFull;
        float stamp = seg.pictures[i].timestamp;
        // A picture counts when a slot turns full, or when it stays full but shows a new
        // timestamp. That counts at most one picture per slot per poll, so slower polling misses
        // pictures.
        if (full && (!full_[i] || stamp != stamp_[i])) ++seen_;
        full_[i] = full;
        stamp_[i] = stamp;
    }
}

unsigned PictureCounter::Take() {
    unsigned n = seen_;
    seen_ = 0;
    return n;
}
