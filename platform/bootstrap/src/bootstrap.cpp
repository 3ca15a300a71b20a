// Placeholder until the rendezvous lands: every call reports an unknown service.
#include <servers/bootstrap.h>

mach_port_t bootstrap_port = 0x203;

kern_return_t bootstrap_check_in(mach_port_t, const char*, mach_port_t* sp) {
    if (sp) *sp = MACH_PORT_NULL;
    return BOOTSTRAP_NOT_PRIVILEGED;
}

kern_return_t bootstrap_look_up(mach_port_t, const char*, mach_port_t* sp) {
    if (sp) *sp = MACH_PORT_NULL;
    return BOOTSTRAP_UNKNOWN_SERVICE;
}

kern_return_t bootstrap_create_server(mach_port_t, const char*, uid_t, boolean_t, mach_port_t* sp) {
    if (sp) *sp = MACH_PORT_NULL;
    return BOOTSTRAP_NOT_PRIVILEGED;
}

const char* bootstrap_strerror(kern_return_t) {
    return "(bootstrap not yet available)";
}
