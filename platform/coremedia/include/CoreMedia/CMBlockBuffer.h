// Block buffers: a view of one memory block, freed through the allocator or block source that
// came with it when the buffer goes.
#pragma once

#include <CoreMedia/CMBase.h>

struct OpaqueCMBlockBuffer;
using CMBlockBufferRef = OpaqueCMBlockBuffer*;
using CMBlockBufferFlags = uint32_t;

enum : OSStatus {
    kCMBlockBufferNoErr = 0,
    kCMBlockBufferStructureAllocationFailedErr = -12700,
    kCMBlockBufferBlockAllocationFailedErr = -12701,
    kCMBlockBufferBadCustomBlockSourceErr = -12702,
    kCMBlockBufferBadOffsetParameterErr = -12703,
    kCMBlockBufferBadLengthParameterErr = -12704,
    kCMBlockBufferBadPointerParameterErr = -12705,
    kCMBlockBufferEmptyBBufErr = -12706,
};

inline constexpr uint32_t kCMBlockBufferCustomBlockSourceVersion = 0;

struct CMBlockBufferCustomBlockSource {
    uint32_t version;
    void* (*AllocateBlock)(void* refCon, size_t sizeInBytes);
    void (*FreeBlock)(void* refCon, void* doomedMemoryBlock, size_t sizeInBytes);
    void* refCon;
};

extern "C" {
CFTypeID CMBlockBufferGetTypeID();
// MEMORY_BLOCK null: the block is allocated (by the custom source, else with malloc). The block is
// freed once when the buffer goes: by the custom source's FreeBlock, else with free() unless
// BLOCK_ALLOCATOR is kCFAllocatorNull. On failure nothing is freed.
OSStatus CMBlockBufferCreateWithMemoryBlock(CFAllocatorRef structure_allocator, void* memory_block,
                                            size_t block_length, CFAllocatorRef block_allocator,
                                            const CMBlockBufferCustomBlockSource* custom_source,
                                            size_t offset_to_data, size_t data_length,
                                            CMBlockBufferFlags flags, CMBlockBufferRef* out);
size_t CMBlockBufferGetDataLength(CMBlockBufferRef buffer);
OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef buffer, size_t offset,
                                     size_t* length_at_offset, size_t* total_length,
                                     char** data_pointer);
OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef buffer, size_t offset, size_t length,
                                    void* destination);
Boolean CMBlockBufferIsRangeContiguous(CMBlockBufferRef buffer, size_t offset, size_t length);
}
