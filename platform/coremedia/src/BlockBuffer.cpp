/*
 * Implements the C block-buffer calls over BlockBuffer, an object holding one memory block plus
 * the offset and length of its data. CMBlockBufferCreateWithMemoryBlock checks the range, records
 * in BlockBuffer::Owner how the block will be given back, allocates the block when none is passed,
 * and hands out the object's reference. The getters look the object up with BufferOf and read only
 * Data() and Length(), so their ranges are relative to the data, not the block. The destructor
 * gives the block back exactly as Owner recorded it: by the custom FreeBlock, by free(), or not at
 * all.
 */
#include "BlockBuffer.h"

#include <cstdlib>
#include <cstring>

namespace tovra::cm {

// Stores the range without checking it; CMBlockBufferCreateWithMemoryBlock checks that offset and
// length fit in block_length before calling this.
BlockBuffer::BlockBuffer(void* block, size_t block_length, size_t offset, size_t length,
                         Owner owner)
    : Object(StaticTypeID()),
      block_(block),
      block_length_(block_length),
      offset_(offset),
      length_(length),
      owner_(owner) {}

// A custom source takes precedence over use_free. With neither set, the block still belongs to
// whoever passed it in.
BlockBuffer::~BlockBuffer() {
    if (owner_.custom) {
        // A custom source without FreeBlock leaves the block in place.
        if (owner_.source.FreeBlock != nullptr)
            owner_.source.FreeBlock(owner_.source.refCon, block_, block_length_);
    } else if (owner_.use_free) {
        std::free(block_);
    }
}

CFTypeID BlockBuffer::StaticTypeID() {
    // A function-local static, so the type is registered once, on the first call, even when
    // several threads call this at once.
    static const CFTypeID id = cf::RegisterType("CMBlockBuffer");
    return id;
}

}  // namespace tovra::cm

using tovra::cm::BlockBuffer;

namespace {

// The getters below treat a null result as a bad buffer.
const BlockBuffer* BufferOf(CMBlockBufferRef buffer) {
    return tovra::cf::As<BlockBuffer>(buffer);
}

void* AllocateBlock(size_t length, const CMBlockBufferCustomBlockSource* source) {
    if (source != nullptr && source->AllocateBlock != nullptr)
        return source->AllocateBlock(source->refCon, length);
    // malloc(0) may return null, which the caller would take for a failed allocation; asking for
    // one byte avoids that for an empty block.
    return std::malloc(length == 0 ? 1 : length);
}

}  // namespace

extern "C" {

CFTypeID CMBlockBufferGetTypeID() {
    return BlockBuffer::StaticTypeID();
}

OSStatus CMBlockBufferCreateWithMemoryBlock(CFAllocatorRef, void* memory_block, size_t block_length,
                                            CFAllocatorRef block_allocator,
                                            const CMBlockBufferCustomBlockSource* custom_source,
                                            size_t offset_to_data, size_t data_length,
                                            CMBlockBufferFlags, CMBlockBufferRef* out) {
    // out is checked first so that on every later failure *out is left null.
    if (out == nullptr) return kCMBlockBufferBadPointerParameterErr;
    *out = nullptr;
    if (custom_source != nullptr &&
        custom_source->version != kCMBlockBufferCustomBlockSourceVersion)
        return kCMBlockBufferBadCustomBlockSourceErr;
    // Both bounds are checked by subtraction so that offset plus length cannot wrap: with
    // block_length 100 and offset 10, any data_length above 90 is refused.
    if (offset_to_data > block_length) return kCMBlockBufferBadOffsetParameterErr;
    if (data_length > block_length - offset_to_data) return kCMBlockBufferBadLengthParameterErr;
    BlockBuffer::Owner owner;
    if (custom_source != nullptr) {
        owner.custom = true;
        owner.source = *custom_source;
    } else {
        // Only kCFAllocatorNull turns freeing off; any other allocator, the default included,
        // means the block is freed with free().
        owner.use_free = block_allocator != kCFAllocatorNull;
    }
    if (memory_block == nullptr) {
        memory_block = AllocateBlock(block_length, custom_source);
        if (memory_block == nullptr) return kCMBlockBufferBlockAllocationFailedErr;
        // A block allocated here with malloc must be freed with free(), so Owner is reset to
        // use_free even if block_allocator was kCFAllocatorNull or the custom source has no
        // AllocateBlock. A block from the custom AllocateBlock keeps the custom owner and goes
        // back through its FreeBlock.
        if (custom_source == nullptr || custom_source->AllocateBlock == nullptr)
            owner = BlockBuffer::Owner{{}, false, true};
    }
    auto* buffer = new BlockBuffer(memory_block, block_length, offset_to_data, data_length, owner);
    *out = static_cast<CMBlockBufferRef>(const_cast<void*>(buffer->Ref()));
    return kCMBlockBufferNoErr;
}

size_t CMBlockBufferGetDataLength(CMBlockBufferRef buffer) {
    auto* object = BufferOf(buffer);
    // An unrecognised buffer reports length 0 rather than an error.
    return object == nullptr ? 0 : object->Length();
}

OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef buffer, size_t offset,
                                     size_t* length_at_offset, size_t* total_length,
                                     char** data_pointer) {
    auto* object = BufferOf(buffer);
    if (object == nullptr) return kCMBlockBufferBadPointerParameterErr;
    // An offset equal to the length is allowed only for empty data: with 8 bytes, offset 8 is
    // refused, while offset 0 of an empty buffer yields the data pointer with 0 bytes at it.
    if (offset > object->Length() || (offset == object->Length() && offset != 0))
        return kCMBlockBufferBadOffsetParameterErr;
    if (length_at_offset != nullptr) *length_at_offset = object->Length() - offset;
    if (total_length != nullptr) *total_length = object->Length();
    if (data_pointer != nullptr) *data_pointer = object->Data() + offset;
    return kCMBlockBufferNoErr;
}

OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef buffer, size_t offset, size_t length,
                                    void* destination) {
    auto* object = BufferOf(buffer);
    if (object == nullptr || destination == nullptr) return kCMBlockBufferBadPointerParameterErr;
    if (offset > object->Length()) return kCMBlockBufferBadOffsetParameterErr;
    // Length is checked by subtraction after the offset check, so offset plus length cannot wrap.
    if (length > object->Length() - offset) return kCMBlockBufferBadLengthParameterErr;
    std::memcpy(destination, object->Data() + offset, length);
    return kCMBlockBufferNoErr;
}

Boolean CMBlockBufferIsRangeContiguous(CMBlockBufferRef buffer, size_t offset, size_t length) {
    auto* object = BufferOf(buffer);
    // The data is one block, so every range that fits inside it is contiguous: with 8 bytes,
    // offset 4 and length 4 gives true, while length 5 gives false.
    return object != nullptr && offset <= object->Length() && length <= object->Length() - offset;
}
}
