// The stream's formats as the assistant announced them: one video format description per
// frame format record, under the record's frame type. A record is refused ('!dat') when its
// codec is not one a description can be named for, or when its size is not the size of its
// frame type: frames of that type carry exactly that many bytes, and a description that
// promised another size would make programs read past the picture.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <CoreMedia/CMFormatDescription.h>
#include <tovra/cf/Object.h>

#include "protocol/dpa/MessageSet.h"

namespace CMIO::DP::Sample {

using DPA::Sample::FrameFormat;
using DPA::Sample::FrameType;

class FrameTypeMap {
public:
    struct Entry {
        tovra::cf::Holder<CMFormatDescriptionRef> description;
        FrameFormat format;
        uint64_t frameBytes;  // bytes of one picture in this format
    };

    // Builds a description for every record, in order; throws the status of the first refused
    // record and keeps nothing then.
    void Build(const std::vector<FrameFormat>& formats);
    void Clear() { mEntries.clear(); }

    // Null for a frame type the assistant never announced.
    const Entry* Find(FrameType type) const;
    CMFormatDescriptionRef DescriptionOf(FrameType type) const;
    // The frame type whose description equals `description`; false when none.
    bool FrameTypeOf(CMFormatDescriptionRef description, FrameType& type) const;
    const std::map<FrameType, Entry>& Entries() const { return mEntries; }

private:
    std::map<FrameType, Entry> mEntries;
};

}  // namespace CMIO::DP::Sample
