// The bundle that contains the running program: the assistant lies in Contents/Resources of the
// camera plug-in bundle, so the bundle is the executable's folder three levels up. Held for the
// life of the assistant; nothing reads it.
#pragma once

#include <string>

#include <CoreFoundation/CoreFoundation.h>

namespace CMIO::DPA::Sample::Server {

class ProgramBundle {
public:
    // Throws CAException: -1 (no executable path), -2 (no URL for it), -3 (a folder could not
    // be removed from it) or -4 (no bundle there).
    ProgramBundle();
    ~ProgramBundle();
    ProgramBundle(const ProgramBundle&) = delete;
    ProgramBundle& operator=(const ProgramBundle&) = delete;

    // The bundle of an executable path (retained; the caller releases it), or the status above.
    static int BundleOf(const std::string& executable, CFBundleRef& bundle);

private:
    CFBundleRef mBundle = nullptr;
};

}  // namespace CMIO::DPA::Sample::Server
