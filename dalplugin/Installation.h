// Where the product's fixed paths are: under TOVRA_ROOT when it is set (a staged tree), else
// under "/".
#pragma once

#include <string>

namespace CMIO::DP::Sample {

inline constexpr char kApplicationPath[] = "/Applications/TovraWebcam.app";
inline constexpr char kAssistantPath[] =
    "/Library/CoreMediaIO/Plug-Ins/DAL/TovraCamera.plugin/Contents/Resources/TovraAssistant";

std::string UnderRoot(const char* path);

// False when the desktop application is not installed. A caller that may not look (EPERM, as
// in a sandbox) is given the benefit of the doubt.
bool ApplicationInstalled();

}  // namespace CMIO::DP::Sample
