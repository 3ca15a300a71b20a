// Key/value attachments carried by sample buffers.
#pragma once

#include <CoreMedia/CMBase.h>

using CMAttachmentBearerRef = CFTypeRef;
using CMAttachmentMode = uint32_t;
enum : CMAttachmentMode {
    kCMAttachmentMode_ShouldNotPropagate = 0,
    kCMAttachmentMode_ShouldPropagate = 1,
};

extern "C" {
// TARGET must be a sample buffer; other objects carry no attachments.
void CMSetAttachment(CMAttachmentBearerRef target, CFStringRef key, CFTypeRef value,
                     CMAttachmentMode mode);
CFTypeRef CMGetAttachment(CMAttachmentBearerRef target, CFStringRef key,
                          CMAttachmentMode* mode_out);
void CMRemoveAttachment(CMAttachmentBearerRef target, CFStringRef key);
void CMRemoveAllAttachments(CMAttachmentBearerRef target);
CFDictionaryRef CMCopyDictionaryOfAttachments(CFAllocatorRef allocator,
                                              CMAttachmentBearerRef target, CMAttachmentMode mode);
}
