// Peer process for the cross-process Mach tests. Usage: tovra_mach_peer ROLE SOCKET_PATH
//   hold-send       connect, say hello, then wait to be killed
//   hold-send-once  connect, say hello with a send right to its port, take the send-once right
//                   it is sent, confirm, then wait to be killed
//   ool-check       connect, say hello, check one out-of-line message and report the result
//   sink            connect, say hello, never read its port
//   server          connect, say hello with send rights to two ports in a set, serve requests
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "TestMessages.h"

using namespace machtest;

namespace {

void WaitToBeKilled() {
    for (int i = 0; i < 300; ++i)
        usleep(100 * 1000);  // bounded: 30 s
    std::exit(3);
}

mach_port_t NewPort() {
    mach_port_t p = MACH_PORT_NULL;
    if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &p) != KERN_SUCCESS)
        std::exit(4);
    return p;
}

// Hello carrying send rights to PORTS (made here).
void Hello(mach_port_t service, mach_port_t a, mach_port_t b = MACH_PORT_NULL) {
    PortsMsg m{};
    m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0u) | MACH_MSGH_BITS_COMPLEX;
    m.header.msgh_size = sizeof(m);
    m.header.msgh_remote_port = service;
    m.header.msgh_id = kHello;
    m.body.msgh_descriptor_count = 2;
    for (int i = 0; i < 2; ++i) {
        m.ports[i].name = i == 0 ? a : b;
        m.ports[i].disposition = MACH_MSG_TYPE_MAKE_SEND;
        m.ports[i].type = MACH_MSG_PORT_DESCRIPTOR;
    }
    if (mach_msg(&m.header, MACH_SEND_MSG, sizeof(m), 0, 0, 0, 0) != MACH_MSG_SUCCESS) std::exit(5);
}

int HoldSendOnce(mach_port_t service) {
    mach_port_t mine = NewPort();
    Hello(service, mine);
    AnyRcv r;
    if (Receive(mine, r, 10000) != MACH_MSG_SUCCESS ||
        r.ports.msg.ports[0].disposition != MACH_MSG_TYPE_PORT_SEND_ONCE)
        return 6;
    SendValue(service, kGotRight, 0);
    WaitToBeKilled();
    return 0;
}

int OolCheck(mach_port_t service) {
    mach_port_t mine = NewPort();
    Hello(service, mine);
    AnyRcv r;
    if (Receive(mine, r, 10000) != MACH_MSG_SUCCESS) return 7;
    const mach_msg_ool_descriptor_t& d = r.ool.msg.data;
    int32_t bits = 0;
    const auto* p = static_cast<const uint8_t*>(d.address);
    bool original = p && d.size == r.ool.msg.size;
    for (uint32_t i = 0; original && i < d.size; ++i)
        original = p[i] == 0x11;
    if (original) bits |= kSawOriginal;
    if (reinterpret_cast<uintptr_t>(p) % vm_page_size == 0) bits |= kPageAligned;
    const auto addr = reinterpret_cast<vm_address_t>(p);
    if (vm_deallocate(mach_task_self(), addr, d.size) == KERN_SUCCESS) bits |= kDeallocated;
    if (vm_deallocate(mach_task_self(), addr, d.size) == KERN_INVALID_ADDRESS)
        bits |= kSecondDeallocRefused;
    return SendValue(service, kOolReport, bits) == MACH_MSG_SUCCESS ? 0 : 8;
}

boolean_t Demux(mach_msg_header_t* in, mach_msg_header_t* out) {
    auto* reply = reinterpret_cast<ValueMsg*>(out);
    reply->header.msgh_bits = MACH_MSGH_BITS(MACH_MSGH_BITS_REMOTE(in->msgh_bits), 0u);
    reply->header.msgh_remote_port = in->msgh_remote_port;
    reply->header.msgh_id = in->msgh_id + 100;
    reply->ndr = NDR_record;
    if (in->msgh_id != kAdd || in->msgh_size != sizeof(ValueMsg)) {
        reply->header.msgh_size = sizeof(mig_reply_error_t);
        reinterpret_cast<mig_reply_error_t*>(out)->RetCode = MIG_BAD_ID;
        return FALSE;
    }
    reply->header.msgh_size = sizeof(ValueMsg);
    reply->value = reinterpret_cast<ValueMsg*>(in)->value + 1000;
    return TRUE;
}

int Serve(mach_port_t service) {
    mach_port_t set = MACH_PORT_NULL;
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_PORT_SET, &set);
    mach_port_t a = NewPort(), b = NewPort();
    mach_port_move_member(mach_task_self(), a, set);
    mach_port_move_member(mach_task_self(), b, set);
    Hello(service, a, b);
    return mach_msg_server(Demux, 256, set, 0) == MACH_MSG_SUCCESS ? 0 : 9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string role = argv[1];
    mach_port_t service = ConnectTo(argv[2]);
    if (!MACH_PORT_VALID(service)) return 10;
    if (role == "hold-send") {
        if (SendValue(service, kHello, 0) != MACH_MSG_SUCCESS) return 5;
        WaitToBeKilled();
    }
    if (role == "hold-send-once") return HoldSendOnce(service);
    if (role == "ool-check") return OolCheck(service);
    if (role == "sink") {
        Hello(service, NewPort());
        WaitToBeKilled();
    }
    if (role == "server") return Serve(service);
    return 2;
}
