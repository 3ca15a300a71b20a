/*
 * Stores the sequence number and discontinuity flags of CoreMediaIO sample buffers as CFNumber
 * attachments under fixed keys. Creating a buffer wraps CMSampleBufferCreate and then sets both
 * attachments.
 */
#include <CoreMediaIO/CMIOSampleBuffer.h>

namespace {

template <class T>
T NumberAttachment(CMSampleBufferRef sbuf, CFStringRef key, CFNumberType type) {
    // A missing attachment, or one that is not a CFNumber, reads as 0.
    T value{};
    auto number = static_cast<CFNumberRef>(CMGetAttachment(sbuf, key, nullptr));
    if (number != nullptr && CFGetTypeID(number) == CFNumberGetTypeID())
        CFNumberGetValue(number, type, &value);
    return value;
}

template <class T>
void SetNumberAttachment(CMSampleBufferRef sbuf, CFStringRef key, CFNumberType type, T value) {
    CFNumberRef number = CFNumberCreate(nullptr, type, &value);
    // ShouldPropagate copies the attachment to buffers derived from this one. The attachment holds
    // its own retain, so the local reference is released.
    CMSetAttachment(sbuf, key, number, kCMAttachmentMode_ShouldPropagate);
    CFRelease(number);
}

}  // namespace

extern "C" {

const CFStringRef kCMIOSampleBufferAttachmentKey_DiscontinuityFlags =
    CFSTR("com.apple.cmio.buffer_attachment.discontinuity_flags");
const CFStringRef kCMIOSampleBufferAttachmentKey_SequenceNumber =
    CFSTR("com.apple.cmio.buffer_attachment.sequence_number");
const CFStringRef kCMIOSampleBufferAttachmentKey_HostTime =
    CFSTR("com.apple.cmio.buffer_attachment.hosttime");

OSStatus CMIOSampleBufferCreate(CFAllocatorRef allocator, CMBlockBufferRef data_buffer,
                                CMFormatDescriptionRef format, UInt32 sample_count,
                                UInt32 timing_entry_count, const CMSampleTimingInfo* timing_array,
                                UInt32 size_entry_count, const size_t* size_array,
                                UInt64 sequence_number, UInt32 discontinuity_flags,
                                CMSampleBufferRef* out) {
    // The data buffer is marked ready and no make-ready callback is given.
    OSStatus status =
        CMSampleBufferCreate(allocator, data_buffer, true, nullptr, nullptr, format, sample_count,
                             timing_entry_count, timing_array, size_entry_count, size_array, out);
    // *out is only touched by the setters after creation succeeded.
    if (status != noErr) return status;
    CMIOSampleBufferSetSequenceNumber(allocator, *out, sequence_number);
    CMIOSampleBufferSetDiscontinuityFlags(allocator, *out, discontinuity_flags);
    return noErr;
}

UInt64 CMIOSampleBufferGetSequenceNumber(CMSampleBufferRef sbuf) {
    return NumberAttachment<UInt64>(sbuf, kCMIOSampleBufferAttachmentKey_SequenceNumber,
                                    kCFNumberSInt64Type);
}

UInt32 CMIOSampleBufferGetDiscontinuityFlags(CMSampleBufferRef sbuf) {
    return NumberAttachment<UInt32>(sbuf, kCMIOSampleBufferAttachmentKey_DiscontinuityFlags,
                                    kCFNumberSInt32Type);
}

void CMIOSampleBufferSetSequenceNumber(CFAllocatorRef, CMSampleBufferRef sbuf,
                                       UInt64 sequence_number) {
    SetNumberAttachment(sbuf, kCMIOSampleBufferAttachmentKey_SequenceNumber, kCFNumberSInt64Type,
                        sequence_number);
}

void CMIOSampleBufferSetDiscontinuityFlags(CFAllocatorRef, CMSampleBufferRef sbuf,
                                           UInt32 discontinuity_flags) {
    SetNumberAttachment(sbuf, kCMIOSampleBufferAttachmentKey_DiscontinuityFlags,
                        kCFNumberSInt32Type, discontinuity_flags);
}
}
