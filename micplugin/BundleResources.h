// The plug-in's own bundle: the folder three levels above the loaded library
// (TovraMic.driver/Contents/MacOS/TovraMic.so), accepted only with our bundle identifier.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

namespace micplugin {

// The URL of the device icon resource for the caller to release; null when the bundle or the
// resource is missing.
CFURLRef CopyDeviceIconURL();

}  // namespace micplugin
