// TovraAssistant: checks in as the camera service, then serves every camera plug-in instance
// until the last one is gone.
#include <cstdlib>
#include <cstring>

#include <mach/mach.h>
#include <servers/bootstrap.h>

#include "Assistant.h"
#include "CAException.h"
#include "Diagnostics.h"
#include "protocol/dpa/ServerDispatch.h"

namespace {

using namespace CMIO::DPA::Sample::Server;

constexpr const char* kServiceName = "com.tovra.cmio.DPA.camera";
constexpr mach_msg_size_t kMaxMessageSize = 8192;

// Each exit status names the startup step that failed.
enum ExitStatus { kCheckInFailed = 43, kPortSetFailed = 2, kUnknownException = 44 };

mach_port_t CheckIn() {
    name_t serviceName{};
    // At most size - 1 bytes are copied into a zeroed buffer, so the name stays terminated.
    std::strncpy(serviceName, kServiceName, sizeof(serviceName) - 1);
    mach_port_t servicePort = MACH_PORT_NULL;
    const kern_return_t kr = bootstrap_check_in(bootstrap_port, serviceName, &servicePort);
    if (kr != BOOTSTRAP_SUCCESS) {
        Log(kLogEvent, "bootstrap_check_in() failed: 0x%x", unsigned(kr));
        // Without a service port there is nothing to serve, so the process ends here.
        std::exit(kCheckInFailed);
    }
    return servicePort;
}

[[noreturn]] void Serve(mach_port_t servicePort) {
    Assistant& assistant = Assistant::Instance();
    assistant.SetServicePort(servicePort);
    SetAssistant(&assistant);
    const kern_return_t kr =
        mach_port_move_member(mach_task_self(), servicePort, assistant.GetPortSet());
    if (kr != KERN_SUCCESS) {
        Log(kLogEvent, "Unable to add service port to port set: 0x%x", unsigned(kr));
        std::exit(kPortSetFailed);
    }
    // The call is restarted whenever it returns, so Serve ends only by an exception.
    for (;;)
        mach_msg_server(MessagesAndNotifications, kMaxMessageSize, assistant.GetPortSet(), 0);
}

}  // namespace

int main() {
    const mach_port_t servicePort = CheckIn();
    try {
        Serve(servicePort);
    } catch (const CAException& e) {
        // The exception's error code becomes the process's exit status.
        return e.GetError();
    } catch (...) {
        Log(kLogEvent, "Terminated by an an unknown exception");
        return kUnknownException;
    }
}
