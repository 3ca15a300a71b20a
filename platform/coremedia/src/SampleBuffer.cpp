/*
 * Implements the sample buffer, a reference-counted object that retains a block buffer and a
 * format description, copies per-sample timing and size tables, and carries string-keyed
 * attachments. CMSampleBufferCreate checks entry counts, copies the caller's arrays and builds the
 * object. The getters accept a table with zero entries, one entry shared by every sample, or one
 * entry per sample. Attachments live in two maps keyed by the key's UTF-8 text and guarded by
 * lock_. Each change takes the retained objects out under the lock and releases them after it.
 */
#include "SampleBuffer.h"

#include <algorithm>

namespace tovra::cm {
namespace {

// When CFStringGetCStringPtr gives no direct UTF-8 pointer the text is empty, and SetAttachment
// then ignores the key.
std::string KeyText(CFStringRef key) {
    const char* text = CFStringGetCStringPtr(key, kCFStringEncodingUTF8);
    return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

// Data and format are retained for the buffer's lifetime and released in the destructor, after
// every attachment.
SampleBuffer::SampleBuffer(CMBlockBufferRef data, CMFormatDescriptionRef format,
                           CMItemCount samples, std::vector<CMSampleTimingInfo> timing,
                           std::vector<size_t> sizes)
    : Object(StaticTypeID()),
      data_(static_cast<CMBlockBufferRef>(const_cast<void*>(CFRetain(data)))),
      format_(static_cast<CMFormatDescriptionRef>(CFRetain(format))),
      samples_(samples),
      timing_(std::move(timing)),
      sizes_(std::move(sizes)) {}

SampleBuffer::~SampleBuffer() {
    RemoveAllAttachments();
    CFRelease(format_);
    CFRelease(data_);
}

CFTypeID SampleBuffer::StaticTypeID() {
    static const CFTypeID id = cf::RegisterType("CMSampleBuffer");
    return id;
}

void SampleBuffer::SetAttachment(CFStringRef key, CFTypeRef value, CMAttachmentMode mode) {
    auto text = KeyText(key);
    if (text.empty() || value == nullptr) return;
    // Retained before taking the lock; the replaced value is released only after the lock is
    // dropped.
    CFRetain(value);
    CFTypeRef old = nullptr;
    {
        std::lock_guard guard(lock_);
        auto found = attachments_.find(text);
        if (found != attachments_.end()) old = found->second.value;
        attachments_[text] = Attachment{value, mode};
        // On a repeated key the first CFString stored for that text is kept, so keys_ and
        // attachments_ always hold the same set of texts.
        if (keys_.count(text) == 0) keys_[text] = static_cast<CFStringRef>(CFRetain(key));
    }
    if (old != nullptr) CFRelease(old);
}

// Returns the stored value without a retain; a later Set or Remove on the same key can release it.
CFTypeRef SampleBuffer::GetAttachment(CFStringRef key, CMAttachmentMode* mode) {
    std::lock_guard guard(lock_);
    auto found = attachments_.find(KeyText(key));
    if (found == attachments_.end()) return nullptr;
    if (mode != nullptr) *mode = found->second.mode;
    return found->second.value;
}

void SampleBuffer::RemoveAttachment(CFStringRef key) {
    CFTypeRef old_value = nullptr;
    CFStringRef old_key = nullptr;
    {
        std::lock_guard guard(lock_);
        auto text = KeyText(key);
        auto found = attachments_.find(text);
        if (found == attachments_.end()) return;
        old_value = found->second.value;
        // keys_ has an entry for every text in attachments_, so this lookup never inserts.
        old_key = keys_[text];
        attachments_.erase(found);
        keys_.erase(text);
    }
    CFRelease(old_value);
    CFRelease(old_key);
}

void SampleBuffer::RemoveAllAttachments() {
    std::map<std::string, Attachment> attachments;
    std::map<std::string, CFStringRef> keys;
    {
        std::lock_guard guard(lock_);
        // Swapping empties both maps in one step under the lock; the releases below run on the
        // local maps with the lock free.
        attachments.swap(attachments_);
        keys.swap(keys_);
    }
    for (auto& [text, attachment] : attachments)
        CFRelease(attachment.value);
    for (auto& [text, key] : keys)
        CFRelease(key);
}

CFDictionaryRef SampleBuffer::CopyAttachments(CMAttachmentMode mode) {
    // The new dictionary retains its keys and values and belongs to the caller; it is empty when
    // no attachment has this mode.
    CFMutableDictionaryRef out = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    std::lock_guard guard(lock_);
    // Uses the stored CFString keys, so the copy holds the keys callers passed in rather than
    // rebuilt strings.
    for (auto& [text, attachment] : attachments_)
        if (attachment.mode == mode) CFDictionarySetValue(out, keys_[text], attachment.value);
    return out;
}

}  // namespace tovra::cm

using tovra::cm::SampleBuffer;

namespace {

SampleBuffer* BufferOf(CMSampleBufferRef sbuf) {
    return tovra::cf::AsMutable<SampleBuffer>(sbuf);
}

SampleBuffer* BearerOf(CMAttachmentBearerRef target) {
    return tovra::cf::AsMutable<SampleBuffer>(target);
}

// A table may have no entries, one for all samples, or one per sample. Example: with 4 samples,
// counts 0, 1 and 4 pass and 2 fails; with 0 samples only 0 and 1 pass.
bool EntryCountFits(CMItemCount count, CMItemCount samples) {
    return count == 0 || count == 1 || count == samples;
}

}  // namespace

extern "C" {

CFTypeID CMSampleBufferGetTypeID() {
    return SampleBuffer::StaticTypeID();
}

OSStatus CMSampleBufferCreate(CFAllocatorRef, CMBlockBufferRef data_buffer, Boolean,
                              CMSampleBufferMakeDataReadyCallback, void*,
                              CMFormatDescriptionRef format, CMItemCount num_samples,
                              CMItemCount num_timing_entries,
                              const CMSampleTimingInfo* timing_array, CMItemCount num_size_entries,
                              const size_t* size_array, CMSampleBufferRef* out) {
    if (out == nullptr) return kCMSampleBufferError_RequiredParameterMissing;
    *out = nullptr;
    // The output was cleared above, so each failing return leaves it null.
    if (num_samples < 0 || !EntryCountFits(num_timing_entries, num_samples) ||
        !EntryCountFits(num_size_entries, num_samples))
        return kCMSampleBufferError_InvalidEntryCount;
    if ((num_timing_entries > 0 && timing_array == nullptr) ||
        (num_size_entries > 0 && size_array == nullptr))
        return kCMSampleBufferError_RequiredParameterMissing;
    // The caller's arrays are copied, so they need not outlive the call.
    std::vector<CMSampleTimingInfo> timing(timing_array, timing_array + num_timing_entries);
    std::vector<size_t> sizes(size_array, size_array + num_size_entries);
    auto* sbuf =
        new SampleBuffer(data_buffer, format, num_samples, std::move(timing), std::move(sizes));
    *out = static_cast<CMSampleBufferRef>(const_cast<void*>(sbuf->Ref()));
    return noErr;
}

CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf) {
    auto* object = BufferOf(sbuf);
    return object == nullptr ? nullptr : object->Data();
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf) {
    auto* object = BufferOf(sbuf);
    return object == nullptr ? nullptr : object->Format();
}

CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef sbuf) {
    auto* object = BufferOf(sbuf);
    return object == nullptr ? 0 : object->Samples();
}

Boolean CMSampleBufferDataIsReady(CMSampleBufferRef sbuf) {
    // True for any sample buffer object; no data-ready state is kept.
    return BufferOf(sbuf) != nullptr;
}

OSStatus CMSampleBufferGetSampleTimingInfo(CMSampleBufferRef sbuf, CMItemIndex index,
                                           CMSampleTimingInfo* out) {
    auto* object = BufferOf(sbuf);
    if (object == nullptr || out == nullptr) return kCMSampleBufferError_RequiredParameterMissing;
    if (object->Timing().empty()) return kCMSampleBufferError_BufferHasNoSampleTimingInfo;
    // Index 0 is accepted even with zero samples. A single entry serves every index: with 3
    // samples and one entry, index 2 returns entry 0.
    if (index < 0 || index >= std::max<CMItemCount>(object->Samples(), 1))
        return kCMSampleBufferError_SampleIndexOutOfRange;
    *out = object->Timing()[object->Timing().size() == 1 ? 0 : static_cast<size_t>(index)];
    return noErr;
}

CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf) {
    CMSampleTimingInfo timing = kCMTimingInfoInvalid;
    // On failure timing stays kCMTimingInfoInvalid, so the result is an invalid time.
    CMSampleBufferGetSampleTimingInfo(sbuf, 0, &timing);
    return timing.presentationTimeStamp;
}

CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sbuf) {
    CMSampleTimingInfo timing = kCMTimingInfoInvalid;
    CMSampleBufferGetSampleTimingInfo(sbuf, 0, &timing);
    return timing.decodeTimeStamp;
}

CMTime CMSampleBufferGetDuration(CMSampleBufferRef sbuf) {
    auto* object = BufferOf(sbuf);
    if (object == nullptr || object->Timing().empty()) return kCMTimeInvalid;
    // One shared entry is multiplied by the sample count, at least 1: a duration of 1/30 with 3
    // samples gives 3/30. Otherwise every entry's duration is summed.
    if (object->Timing().size() == 1)
        return CMTimeMultiply(object->Timing()[0].duration,
                              static_cast<int32_t>(std::max<CMItemCount>(object->Samples(), 1)));
    CMTime sum = kCMTimeZero;
    for (auto& timing : object->Timing())
        sum = CMTimeAdd(sum, timing.duration);
    return sum;
}

size_t CMSampleBufferGetTotalSampleSize(CMSampleBufferRef sbuf) {
    auto* object = BufferOf(sbuf);
    if (object == nullptr || object->Sizes().empty()) return 0;
    // One shared size times the sample count: 100 bytes with 3 samples gives 300, and zero samples
    // give 0.
    if (object->Sizes().size() == 1)
        return object->Sizes()[0] * static_cast<size_t>(object->Samples());
    size_t total = 0;
    for (size_t size : object->Sizes())
        total += size;
    return total;
}

size_t CMSampleBufferGetSampleSize(CMSampleBufferRef sbuf, CMItemIndex index) {
    auto* object = BufferOf(sbuf);
    // Unlike timing, the index must be below the sample count, so a buffer with zero samples
    // reports 0 for every index.
    if (object == nullptr || object->Sizes().empty() || index < 0 || index >= object->Samples())
        return 0;
    return object->Sizes()[object->Sizes().size() == 1 ? 0 : static_cast<size_t>(index)];
}

void CMSetAttachment(CMAttachmentBearerRef target, CFStringRef key, CFTypeRef value,
                     CMAttachmentMode mode) {
    if (auto* bearer = BearerOf(target)) bearer->SetAttachment(key, value, mode);
}

CFTypeRef CMGetAttachment(CMAttachmentBearerRef target, CFStringRef key,
                          CMAttachmentMode* mode_out) {
    auto* bearer = BearerOf(target);
    return bearer == nullptr ? nullptr : bearer->GetAttachment(key, mode_out);
}

void CMRemoveAttachment(CMAttachmentBearerRef target, CFStringRef key) {
    if (auto* bearer = BearerOf(target)) bearer->RemoveAttachment(key);
}

void CMRemoveAllAttachments(CMAttachmentBearerRef target) {
    if (auto* bearer = BearerOf(target)) bearer->RemoveAllAttachments();
}

CFDictionaryRef CMCopyDictionaryOfAttachments(CFAllocatorRef, CMAttachmentBearerRef target,
                                              CMAttachmentMode mode) {
    auto* bearer = BearerOf(target);
    return bearer == nullptr ? nullptr : bearer->CopyAttachments(mode);
}
}
