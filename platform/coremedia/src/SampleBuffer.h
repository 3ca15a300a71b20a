// CMSampleBuffer: data, format, per-sample timing and sizes, and attachments.
#pragma once

#include <CoreMedia/CMSampleBuffer.h>
#include <tovra/cf/Object.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tovra::cm {

class SampleBuffer : public cf::Object {
public:
    SampleBuffer(CMBlockBufferRef data, CMFormatDescriptionRef format, CMItemCount samples,
                 std::vector<CMSampleTimingInfo> timing, std::vector<size_t> sizes);
    ~SampleBuffer() override;
    static CFTypeID StaticTypeID();

    CMBlockBufferRef Data() const { return data_; }
    CMFormatDescriptionRef Format() const { return format_; }
    CMItemCount Samples() const { return samples_; }
    const std::vector<CMSampleTimingInfo>& Timing() const { return timing_; }
    const std::vector<size_t>& Sizes() const { return sizes_; }

    void SetAttachment(CFStringRef key, CFTypeRef value, CMAttachmentMode mode);
    CFTypeRef GetAttachment(CFStringRef key, CMAttachmentMode* mode);
    void RemoveAttachment(CFStringRef key);
    void RemoveAllAttachments();
    CFDictionaryRef CopyAttachments(CMAttachmentMode mode);

private:
    // One attachment: a value retained by the buffer and the mode it was set with.
    struct Attachment {
        CFTypeRef value;
        CMAttachmentMode mode;
    };

    CMBlockBufferRef data_;
    CMFormatDescriptionRef format_;
    // Timing and size tables hold zero, one or one-per-sample entries, as CMSampleBufferCreate
    // checks.
    const CMItemCount samples_;
    const std::vector<CMSampleTimingInfo> timing_;
    const std::vector<size_t> sizes_;
    // Guards only the two attachment maps; the other fields are fixed after construction.
    std::mutex lock_;
    // Keyed by the key's UTF-8 text; keys_ maps the same texts to retained CFString keys, which
    // CopyAttachments puts in its result and the removals release.
    std::map<std::string, Attachment> attachments_;
    std::map<std::string, CFStringRef> keys_;
};

}  // namespace tovra::cm
