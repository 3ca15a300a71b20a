// Message layouts and small helpers shared by the Mach tests and their peer program.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <mach/mach.h>
#include <mach/port_fd.h>

namespace machtest {

#pragma pack(push, 4)
struct ValueMsg {
    mach_msg_header_t header;
    NDR_record_t ndr;
    int32_t value;
};
// A request's header: the destination's send right copied, a send-once answer right made from
// `reply`.
inline mach_msg_header_t RequestHeader(mach_port_t to, mach_port_t reply, mach_msg_id_t id) {
    return {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE),
            sizeof(ValueMsg),
            to,
            reply,
            0,
            id};
}
struct ValueRcv {
    ValueMsg msg;
    mach_msg_trailer_t trailer;
};
struct PortsMsg {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t ports[2];
};
struct PortsRcv {
    PortsMsg msg;
    mach_msg_trailer_t trailer;
};
struct OolMsg {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_ool_descriptor_t data;
    uint32_t size;
};
struct OolRcv {
    OolMsg msg;
    mach_msg_trailer_t trailer;
};
// Big enough for any test message.
union AnyRcv {
    mach_msg_header_t header;
    ValueRcv value;
    PortsRcv ports;
    OolRcv ool;
    mig_reply_error_t error;
    uint8_t raw[1024];
};
#pragma pack(pop)

// Message ids of the peer protocol.
enum : mach_msg_id_t {
    kHello = 500,      // peer -> test: ports[0] = a send right to the peer's port
    kGotRight = 501,   // peer -> test: the peer now holds what it was sent
    kOolReport = 502,  // peer -> test: value = result bits of its checks
    kAdd = 600,        // request to the peer's server: value -> value + 1000
};

// Result bits of the peer's out-of-line checks.
enum : int32_t {
    kSawOriginal = 1,
    kPageAligned = 2,
    kDeallocated = 4,
    kSecondDeallocRefused = 8,
};

inline sockaddr_un Address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    return a;
}

// A receive right whose senders connect at PATH (a stand-in for a service check-in).
inline mach_port_t ListenAt(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a = Address(path);
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return MACH_PORT_NULL;
    }
    mach_port_t name = MACH_PORT_NULL;
    return tovra_mach_receive_from_listener(fd, &name) == KERN_SUCCESS ? name : MACH_PORT_NULL;
}

// A raw connection to PATH, as a look-up would make it.
inline int ConnectRaw(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a = Address(path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One raw packet with DESCRIPTORS attached, as a peer that ignores this layer would send it.
inline bool SendPacket(int sock, const void* data, size_t size,
                       const std::vector<int>& descriptors) {
    iovec iov{const_cast<void*>(data), size};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
    if (!descriptors.empty() && descriptors.size() <= 8) {
        mh.msg_control = control;
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(c), descriptors.data(), sizeof(int) * descriptors.size());
    }
    return sendmsg(sock, &mh, 0) == static_cast<ssize_t>(size);
}

inline mach_port_t ConnectTo(const std::string& path) {
    int fd = ConnectRaw(path);
    if (fd < 0) return MACH_PORT_NULL;
    tovra_mach_prepare_send_socket(fd);
    mach_port_t name = MACH_PORT_NULL;
    return tovra_mach_send_from_fd(fd, &name) == KERN_SUCCESS ? name : MACH_PORT_NULL;
}

inline mach_msg_return_t SendValue(mach_port_t to, mach_msg_id_t id, int32_t value,
                                   mach_msg_type_name_t toType = MACH_MSG_TYPE_COPY_SEND,
                                   mach_port_t reply = MACH_PORT_NULL,
                                   mach_msg_type_name_t replyType = 0, mach_msg_option_t extra = 0,
                                   mach_msg_timeout_t timeout = 0) {
    ValueMsg m{};
    m.header.msgh_bits = MACH_MSGH_BITS(toType, reply ? replyType : 0u);
    m.header.msgh_size = sizeof(m);
    m.header.msgh_remote_port = to;
    m.header.msgh_local_port = reply;
    m.header.msgh_id = id;
    m.ndr = NDR_record;
    m.value = value;
    return mach_msg(&m.header, MACH_SEND_MSG | extra, sizeof(m), 0, MACH_PORT_NULL, timeout,
                    MACH_PORT_NULL);
}

// A message carrying SIZE bytes at DATA out of line (virtual copy), for TO.
inline OolMsg RegionMessage(mach_port_t to, mach_msg_id_t id, const void* data, uint32_t size,
                            bool deallocate = false) {
    OolMsg m{};
    m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0u) | MACH_MSGH_BITS_COMPLEX;
    m.header.msgh_size = sizeof(m);
    m.header.msgh_remote_port = to;
    m.header.msgh_id = id;
    m.body.msgh_descriptor_count = 1;
    m.data.address = const_cast<void*>(data);
    m.data.size = size;
    m.data.deallocate = deallocate;
    m.data.copy = MACH_MSG_VIRTUAL_COPY;
    m.data.type = MACH_MSG_OOL_DESCRIPTOR;
    m.size = size;
    return m;
}

inline mach_msg_return_t SendRegion(mach_port_t to, const void* data, uint32_t size,
                                    mach_msg_id_t id = 4) {
    OolMsg m = RegionMessage(to, id, data, size);
    return mach_msg(&m.header, MACH_SEND_MSG, sizeof(m), 0, 0, 0, 0);
}

inline bool AllBytesAre(const void* p, size_t size, uint8_t v) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < size; ++i)
        if (b[i] != v) return false;
    return true;
}

// Sends PORT to TO as a port descriptor with DISPOSITION.
inline mach_msg_return_t SendPort(mach_port_t to, mach_msg_id_t id, mach_port_t port,
                                  mach_msg_type_name_t disposition) {
    PortsMsg m{};
    m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0u) | MACH_MSGH_BITS_COMPLEX;
    m.header.msgh_size = sizeof(m.header) + sizeof(m.body) + sizeof(m.ports[0]);
    m.header.msgh_remote_port = to;
    m.header.msgh_id = id;
    m.body.msgh_descriptor_count = 1;
    m.ports[0].name = port;
    m.ports[0].disposition = static_cast<uint8_t>(disposition);
    m.ports[0].type = MACH_MSG_PORT_DESCRIPTOR;
    return mach_msg(&m.header, MACH_SEND_MSG, m.header.msgh_size, 0, MACH_PORT_NULL, 0,
                    MACH_PORT_NULL);
}

inline int CountOpenFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

inline mach_msg_return_t Receive(mach_port_t on, AnyRcv& r, mach_msg_timeout_t ms) {
    std::memset(&r, 0, sizeof(r));
    return mach_msg(&r.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof(r), on, ms,
                    MACH_PORT_NULL);
}

}  // namespace machtest
