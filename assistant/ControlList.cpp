/*
 * Builds an empty Core Foundation array and serialises it as an XML property list, then copies the
 * bytes into a vector. Each Core Foundation object is released before returning, and a failed step
 * yields an empty vector.
 */
#include "ControlList.h"

#include <CoreFoundation/CoreFoundation.h>

namespace CMIO::DPA::Sample::Server {

std::vector<uint8_t> ControlListXml() {
    CFArrayRef controls = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
    if (!controls) return {};
    CFDataRef xml =
        CFPropertyListCreateData(nullptr, controls, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    CFRelease(controls);
    if (!xml) return {};
    const UInt8* bytes = CFDataGetBytePtr(xml);
    std::vector<uint8_t> out(bytes, bytes + CFDataGetLength(xml));
    CFRelease(xml);
    return out;
}

}  // namespace CMIO::DPA::Sample::Server
