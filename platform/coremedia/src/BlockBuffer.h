// CMBlockBuffer over one memory block.
#pragma once

#include <CoreMedia/CMBlockBuffer.h>
#include <tovra/cf/Object.h>

namespace tovra::cm {

class BlockBuffer : public cf::Object {
public:
    // How the block is given back when the buffer goes.
    struct Owner {
        CMBlockBufferCustomBlockSource source{};
        bool custom = false;
        bool use_free = false;
    };

    BlockBuffer(void* block, size_t block_length, size_t offset, size_t length, Owner owner);
    ~BlockBuffer() override;
    static CFTypeID StaticTypeID();

    char* Data() const { return static_cast<char*>(block_) + offset_; }
    size_t Length() const { return length_; }

private:
    void* const block_;
    const size_t block_length_;
    const size_t offset_;
    const size_t length_;
    const Owner owner_;
};

}  // namespace tovra::cm
