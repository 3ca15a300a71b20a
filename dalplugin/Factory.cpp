// The factory camera-using programs call: the camera plug-in of the CoreMediaIO hardware type,
// with the assistant registered for on-demand start.
#include <unistd.h>

#include <cstring>
#include <vector>

#include <CoreMediaIO/CMIOHardwarePlugIn.h>
#include <servers/bootstrap.h>
#include <tovra/cf/Object.h>

#include "AssistantClient.h"
#include "Diagnostics.h"
#include "Installation.h"
#include "PlugIn.h"
#include "PlugInStatus.h"

namespace {

using namespace CMIO::DP::Sample;
using tovra::cf::Holder;

// The assistant's program as a file-system path, made from a file URL of its fixed path.
std::vector<char> AssistantProgram() {
    const std::string path = UnderRoot(kAssistantPath);
    Holder<CFStringRef> string(
        CFStringCreateWithCString(nullptr, path.c_str(), kCFStringEncodingUTF8));
    Holder<CFURLRef> url(
        string ? CFURLCreateWithFileSystemPath(nullptr, string.get(), kCFURLPOSIXPathStyle, false)
               : nullptr);
    std::vector<char> program(BOOTSTRAP_MAX_CMD_LEN, '\0');
    if (!url ||
        !CFURLGetFileSystemRepresentation(url.get(), true, reinterpret_cast<UInt8*>(program.data()),
                                          CFIndex(program.size())))
        ThrowStatus(kCMIOHardwareUnspecifiedError);
    return program;
}

// Looks the service up; when nobody has registered it, registers the assistant for it.
void RegisterAssistant() {
    char serviceName[BOOTSTRAP_MAX_NAME_LEN] = {};
    std::strncpy(serviceName, CMIO::DPA::Sample::kServiceName, sizeof(serviceName) - 1);
    mach_port_t service = MACH_PORT_NULL;
    if (bootstrap_look_up(bootstrap_port, serviceName, &service) != BOOTSTRAP_SUCCESS) {
        const std::vector<char> program = AssistantProgram();
        mach_port_t server = MACH_PORT_NULL;
        ThrowIfError(
            bootstrap_create_server(bootstrap_port, program.data(), getuid(), true, &server));
        kern_return_t kr = bootstrap_check_in(server, serviceName, &service);
        mach_port_deallocate(mach_task_self(), server);
        ThrowIfError(kr);
    }
    mach_port_deallocate(mach_task_self(), service);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* NewPlugIn(CFAllocatorRef,
                                                                  CFUUIDRef requestedTypeUUID) {
    if (!requestedTypeUUID ||
        !CFUUIDBytesEqual(CFUUIDGetUUIDBytes(requestedTypeUUID), kCMIOHardwarePlugInTypeIDBytes))
        return nullptr;
    try {
        RegisterAssistant();
        auto* plugIn = new PlugIn(requestedTypeUUID);
        plugIn->Retain();
        return plugIn->GetInterface();
    } catch (...) {
        return nullptr;
    }
}
