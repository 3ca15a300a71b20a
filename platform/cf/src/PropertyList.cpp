/*
 * Maps the CF property-list C functions onto the XML reader and writer. The allocator and option
 * arguments are ignored, and only kCFPropertyListXMLFormat_v1_0 is supported in either direction.
 * Each failure is reported through Error::Report with a CF error code, and the function then
 * returns null.
 */
#include <CoreFoundation/CFPropertyList.h>

#include "Data.h"
#include "Error.h"
#include "PlistReader.h"
#include "PlistWriter.h"

using tovra::cf::As;

extern "C" {

CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef plist,
                                   CFPropertyListFormat format, CFOptionFlags, CFErrorRef* error) {
    // Any other format, such as binary, is refused before anything is written.
    if (format != kCFPropertyListXMLFormat_v1_0) {
        tovra::cf::Error::Report(error, kCFPropertyListWriteStreamError,
                                 "only the XML property-list format is written");
        return nullptr;
    }
    auto text = tovra::cf::WritePlistXml(plist);
    if (!text) {
        tovra::cf::Error::Report(error, kCFPropertyListWriteStreamError,
                                 "the value is not a property list");
        return nullptr;
    }
    return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(text->data()),
                        static_cast<CFIndex>(text->size()));
}

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags,
                                               CFPropertyListFormat* format, CFErrorRef* error) {
    // As<Data> yields null for a null argument or for an object that is not CFData.
    auto* object = As<tovra::cf::Data>(data);
    if (object == nullptr) {
        tovra::cf::Error::Report(error, kCFPropertyListReadCorruptError, "no data");
        return nullptr;
    }
    std::string_view text(reinterpret_cast<const char*>(object->Bytes().data()),
                          object->Bytes().size());
    auto result = tovra::cf::ReadPlistXml(text);
    if (result.value == nullptr) {
        tovra::cf::Error::Report(error, kCFPropertyListReadCorruptError, result.error);
        return nullptr;
    }
    // The format is stored only on success.
    if (format != nullptr) *format = kCFPropertyListXMLFormat_v1_0;
    return result.value;
}

Boolean CFPropertyListIsValid(CFPropertyListRef plist, CFPropertyListFormat format) {
    // Validity is decided by writing the whole list as XML and discarding the text.
    return format == kCFPropertyListXMLFormat_v1_0 && tovra::cf::WritePlistXml(plist).has_value();
}
}
