// Sample buffers as CoreMediaIO streams deliver them: a sequence number, discontinuity flags
// and the host time of the picture as attachments.
#pragma once

#include <CoreMedia/CoreMedia.h>

// These are bit flags that a stream ORs together, with 0 meaning no discontinuity. For example,
// PacketError | DataWasFlushed = 4 | 32 = 36. Bits 11 to 14 are unassigned, so DurationWasExtended
// sits at bit 15, which is 32768.
enum : UInt32 {
    kCMIOSampleBufferNoDiscontinuities = 0,
    kCMIOSampleBufferDiscontinuityFlag_UnknownDiscontinuity = 1U << 0,
    kCMIOSampleBufferDiscontinuityFlag_TimecodeDiscontinuity = 1U << 1,
    kCMIOSampleBufferDiscontinuityFlag_PacketError = 1U << 2,
    kCMIOSampleBufferDiscontinuityFlag_StreamDiscontinuity = 1U << 3,
    kCMIOSampleBufferDiscontinuityFlag_TrickPlay = 1U << 4,
    kCMIOSampleBufferDiscontinuityFlag_DataWasFlushed = 1U << 5,
    kCMIOSampleBufferDiscontinuityFlag_BufferOverrun = 1U << 6,
    kCMIOSampleBufferDiscontinuityFlag_DiscontinuityInDTS = 1U << 7,
    kCMIOSampleBufferDiscontinuityFlag_RelatedToDiscontinuity = 1U << 8,
    kCMIOSampleBufferDiscontinuityFlag_ClientSyncDiscontinuity = 1U << 9,
    kCMIOSampleBufferDiscontinuityFlag_TimingReferenceJumped = 1U << 10,
    kCMIOSampleBufferDiscontinuityFlag_DurationWasExtended = 1U << 15,
};

extern "C" {
// These keys name the sample-buffer attachments under which the discontinuity flags, sequence
// number and host time are carried.
extern const CFStringRef kCMIOSampleBufferAttachmentKey_DiscontinuityFlags;
extern const CFStringRef kCMIOSampleBufferAttachmentKey_SequenceNumber;
extern const CFStringRef kCMIOSampleBufferAttachmentKey_HostTime;

// The arguments are the usual CoreMedia sample-buffer ones (data, format, per-sample timing and
// size arrays with their counts), plus the CoreMediaIO sequence number and discontinuity flags.
// The new buffer is returned through out.
OSStatus CMIOSampleBufferCreate(CFAllocatorRef allocator, CMBlockBufferRef data_buffer,
                                CMFormatDescriptionRef format, UInt32 sample_count,
                                UInt32 timing_entry_count, const CMSampleTimingInfo* timing_array,
                                UInt32 size_entry_count, const size_t* size_array,
                                UInt64 sequence_number, UInt32 discontinuity_flags,
                                CMSampleBufferRef* out);
// Each getter reads back the value written by CMIOSampleBufferCreate or by the matching setter
// below.
UInt64 CMIOSampleBufferGetSequenceNumber(CMSampleBufferRef sbuf);
UInt32 CMIOSampleBufferGetDiscontinuityFlags(CMSampleBufferRef sbuf);
void CMIOSampleBufferSetSequenceNumber(CFAllocatorRef allocator, CMSampleBufferRef sbuf,
                                       UInt64 sequence_number);
// discontinuity_flags is the whole OR of the enum bits above, not a single bit to add.
void CMIOSampleBufferSetDiscontinuityFlags(CFAllocatorRef allocator, CMSampleBufferRef sbuf,
                                           UInt32 discontinuity_flags);
}
