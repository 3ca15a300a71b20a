// Sample buffers: a data buffer with its format, timing and sizes per sample, and attachments.
#pragma once

#include <CoreMedia/CMAttachment.h>
#include <CoreMedia/CMBlockBuffer.h>
#include <CoreMedia/CMFormatDescription.h>
#include <CoreMedia/CMTime.h>

// Unlike format descriptions, the reference is not a pointer to const.
struct opaqueCMSampleBuffer;
using CMSampleBufferRef = opaqueCMSampleBuffer*;
using CMSampleBufferMakeDataReadyCallback = OSStatus (*)(CMSampleBufferRef sbuf, void* refcon);

// These codes do not overlap the block-buffer or format-description codes declared beside them, so
// a status can be matched to one of these sets of codes.
enum : OSStatus {
    kCMSampleBufferError_AllocationFailed = -12730,
    kCMSampleBufferError_RequiredParameterMissing = -12731,
    kCMSampleBufferError_BufferHasNoSampleSizes = -12735,
    kCMSampleBufferError_SampleIndexOutOfRange = -12736,
    kCMSampleBufferError_BufferHasNoSampleTimingInfo = -12737,
    kCMSampleBufferError_ArrayTooSmall = -12738,
    kCMSampleBufferError_InvalidEntryCount = -12739,
};

extern "C" {
CFTypeID CMSampleBufferGetTypeID();
// Timing and size arrays hold 0, 1 (shared by all samples) or NUM_SAMPLES entries.
OSStatus CMSampleBufferCreate(CFAllocatorRef allocator, CMBlockBufferRef data_buffer,
                              Boolean data_ready,
                              CMSampleBufferMakeDataReadyCallback make_data_ready_callback,
                              void* make_data_ready_refcon, CMFormatDescriptionRef format,
                              CMItemCount num_samples, CMItemCount num_timing_entries,
                              const CMSampleTimingInfo* timing_array, CMItemCount num_size_entries,
                              const size_t* size_array, CMSampleBufferRef* out);
// The data buffer is a CMBlockBufferRef, so its bytes are read with the block-buffer calls.
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf);
CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef sbuf);
Boolean CMSampleBufferDataIsReady(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetDuration(CMSampleBufferRef sbuf);
// Fills OUT for the sample at INDEX and reports failure through its status, whereas the timestamp
// getters above return a CMTime directly.
OSStatus CMSampleBufferGetSampleTimingInfo(CMSampleBufferRef sbuf, CMItemIndex index,
                                           CMSampleTimingInfo* out);
// The total covers all samples, while CMSampleBufferGetSampleSize gives the size of the one sample
// at INDEX.
size_t CMSampleBufferGetTotalSampleSize(CMSampleBufferRef sbuf);
size_t CMSampleBufferGetSampleSize(CMSampleBufferRef sbuf, CMItemIndex index);
}
