// The device's control list as GetControlList answers it: the list of control dictionaries (empty
// on this device) serialised as an XML property list.
#pragma once

#include <cstdint>
#include <vector>

namespace CMIO::DPA::Sample::Server {

// The XML bytes; empty when the list could not be made or serialised.
std::vector<uint8_t> ControlListXml();

}  // namespace CMIO::DPA::Sample::Server
