// Service rendezvous through sockets in the per-user runtime directory. For a service NAME:
//   NAME.sock    the listening socket of the process that checked in
//   NAME.server  the on-demand program registered for NAME (its absolute path)
//   NAME.lock    serialises starting that program
//   NAME.checkin serialises check-ins, so a stale socket is replaced only once
#include <servers/bootstrap.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mach/port.h>
#include <mach/port_fd.h>

#include "DetachedLaunch.h"
#include "ServiceName.h"
#include "posix/UniqueFd.h"
#include "runtime/FileLock.h"
#include "runtime/RuntimeDir.h"

using posix::UniqueFd;
using tovra::bootstrap::IsValidServiceName;
using tovra::runtime::FileLock;
using tovra::runtime::RuntimeDir;

mach_port_t bootstrap_port = 0x203;

namespace {

constexpr int kCheckInWaitMs = 5000;  // how long a look-up waits for a started program
constexpr int kPollStepMs = 10;

// Server ports handed out by bootstrap_create_server, with their programs.
std::mutex gServersMutex;
std::map<mach_port_t, std::string> gServers;

std::string ServerProgram(mach_port_t serverPort) {
    std::lock_guard lock(gServersMutex);
    auto it = gServers.find(serverPort);
    return it == gServers.end() ? std::string() : it->second;
}

// A send right that leads nowhere: what a registration hands back.
mach_port_t Placeholder() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return MACH_PORT_NULL;
    UniqueFd keep(sv[0]);
    UniqueFd deaf(sv[1]);  // nobody ever sends on the other end
    deaf.reset();
    mach_port_t name = MACH_PORT_NULL;
    return tovra_mach_send_from_fd(keep.release(), &name) == KERN_SUCCESS ? name : MACH_PORT_NULL;
}

// A connected socket to the service's listener; invalid with errno set when none answers.
UniqueFd Connect(const RuntimeDir& dir, const std::string& service) {
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fd;
    tovra_mach_prepare_send_socket(fd.get());
    sockaddr_un a = dir.SocketAddress(service + ".sock");
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        int e = errno;
        fd.reset();
        errno = e;
    }
    return fd;
}

kern_return_t SendRight(UniqueFd fd, mach_port_t* sp) {
    return tovra_mach_send_from_fd(fd.release(), sp) == KERN_SUCCESS ? BOOTSTRAP_SUCCESS
                                                                     : BOOTSTRAP_NO_MEMORY;
}

bool IsAbsoluteProgram(const std::string& p) {
    return !p.empty() && p[0] == '/' && p.find('\n') == std::string::npos;
}

bool WriteRegistration(const RuntimeDir& dir, const std::string& service,
                       const std::string& program) {
    const std::string target = dir.File(service + ".server");
    const std::string tmp = target + "." + std::to_string(getpid()) + ".tmp";
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    const std::string line = program + "\n";
    bool ok = write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = close(fd.release()) == 0 && ok;
    ok = ok && rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

std::string ReadRegistration(const RuntimeDir& dir, const std::string& service) {
    UniqueFd fd(open(dir.File(service + ".server").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return {};
    char buf[BOOTSTRAP_MAX_CMD_LEN + 1] = {};
    ssize_t n = read(fd.get(), buf, BOOTSTRAP_MAX_CMD_LEN);
    if (n <= 0) return {};
    std::string program(buf, static_cast<size_t>(n));
    if (program.back() != '\n') return {};  // cut short: not a registration we wrote
    program.pop_back();
    return IsAbsoluteProgram(program) ? program : std::string();
}

// Polls for the service to check in until DEADLINE.
UniqueFd AwaitListener(const RuntimeDir& dir, const std::string& service,
                       std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        UniqueFd fd = Connect(dir, service);
        if (fd || std::chrono::steady_clock::now() >= deadline) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    }
}

// Starts the registered program unless a look-up running at the same moment already did, and
// waits for it to check in.
kern_return_t StartAndConnect(const RuntimeDir& dir, const std::string& service,
                              const std::string& program, mach_port_t* sp) {
    FileLock lock(dir.File(service + ".lock"), kCheckInWaitMs + 1000);
    if (!lock.locked()) return BOOTSTRAP_UNKNOWN_SERVICE;
    if (UniqueFd fd = Connect(dir, service)) return SendRight(std::move(fd), sp);
    // A look-up that had to wait for the lock came while a start was under way: that start
    // failed to check in, and starting it again now would only repeat the failure.
    if (lock.contended()) return BOOTSTRAP_UNKNOWN_SERVICE;
    if (tovra::bootstrap::LaunchDetached(program) != 0) return BOOTSTRAP_UNKNOWN_SERVICE;
    UniqueFd fd = AwaitListener(
        dir, service, std::chrono::steady_clock::now() + std::chrono::milliseconds(kCheckInWaitMs));
    return fd ? SendRight(std::move(fd), sp) : BOOTSTRAP_UNKNOWN_SERVICE;
}

// Binds the service's socket, replacing a stale one left by a process that is gone.
UniqueFd BindListener(const RuntimeDir& dir, const std::string& service, kern_return_t& err) {
    err = BOOTSTRAP_NOT_PRIVILEGED;
    FileLock lock(dir.File(service + ".checkin"), 2000);
    if (!lock.locked()) return {};
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_un a = dir.SocketAddress(service + ".sock");
    const auto* addr = reinterpret_cast<sockaddr*>(&a);
    if (bind(fd.get(), addr, sizeof(a)) != 0 && errno == EADDRINUSE) {
        if (Connect(dir, service)) {
            err = BOOTSTRAP_SERVICE_ACTIVE;
            return {};
        }
        unlink(dir.File(service + ".sock").c_str());
        if (bind(fd.get(), addr, sizeof(a)) != 0) return {};
    }
    if (listen(fd.get(), SOMAXCONN) != 0) return {};
    err = BOOTSTRAP_SUCCESS;
    return fd;
}

// The sockets this process listens on, removed when it exits normally (an assistant ends with
// exit() once its last client is gone), so no rendezvous file outlives its service. A socket
// that another process has bound since (another inode) is left alone; one left by a killed
// process is replaced by the next check-in.
struct OwnSocket {
    std::string path;
    ino_t inode;
};

std::mutex gOwnSocketsMutex;

std::vector<OwnSocket>& OwnSockets() {
    static std::vector<OwnSocket> sockets;
    return sockets;
}

void RemoveOwnSockets() {
    std::lock_guard lock(gOwnSocketsMutex);
    for (const OwnSocket& own : OwnSockets()) {
        struct stat st {};
        if (lstat(own.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == own.inode)
            unlink(own.path.c_str());
    }
}

void RemoveAtExit(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    static std::once_flag registered;
    std::call_once(registered, [] {
        OwnSockets();  // constructed first, so it is destroyed after the handler ran
        std::atexit(RemoveOwnSockets);
    });
    std::lock_guard lock(gOwnSocketsMutex);
    OwnSockets().push_back({path, st.st_ino});
}

}  // namespace

kern_return_t bootstrap_check_in(mach_port_t bp, const char* service_name, mach_port_t* sp) {
    if (!sp) return BOOTSTRAP_NOT_PRIVILEGED;
    *sp = MACH_PORT_NULL;
    if (!IsValidServiceName(service_name)) return BOOTSTRAP_NOT_PRIVILEGED;
    auto dir = RuntimeDir::Open();
    if (!dir) return BOOTSTRAP_NOT_PRIVILEGED;
    if (bp != bootstrap_port) {
        const std::string program = ServerProgram(bp);
        if (program.empty()) return BOOTSTRAP_NOT_PRIVILEGED;
        if (!WriteRegistration(*dir, service_name, program)) return BOOTSTRAP_NO_MEMORY;
        *sp = Placeholder();
        return *sp ? BOOTSTRAP_SUCCESS : BOOTSTRAP_NO_MEMORY;
    }
    kern_return_t err = BOOTSTRAP_SUCCESS;
    UniqueFd fd = BindListener(*dir, service_name, err);
    if (!fd) return err;
    RemoveAtExit(dir->File(std::string(service_name) + ".sock"));
    return tovra_mach_receive_from_listener(fd.release(), sp) == KERN_SUCCESS ? BOOTSTRAP_SUCCESS
                                                                              : BOOTSTRAP_NO_MEMORY;
}

kern_return_t bootstrap_look_up(mach_port_t bp, const char* service_name, mach_port_t* sp) {
    if (!sp) return BOOTSTRAP_UNKNOWN_SERVICE;
    *sp = MACH_PORT_NULL;
    if (bp != bootstrap_port) return BOOTSTRAP_NOT_PRIVILEGED;
    if (!IsValidServiceName(service_name)) return BOOTSTRAP_UNKNOWN_SERVICE;
    auto dir = RuntimeDir::Open();
    if (!dir) return BOOTSTRAP_UNKNOWN_SERVICE;
    UniqueFd fd = Connect(*dir, service_name);
    if (!fd && errno == EAGAIN)  // alive but its backlog is full: give it a moment
        fd = AwaitListener(*dir, service_name,
                           std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if (fd) return SendRight(std::move(fd), sp);
    const std::string program = ReadRegistration(*dir, service_name);
    if (program.empty()) return BOOTSTRAP_UNKNOWN_SERVICE;
    return StartAndConnect(*dir, service_name, program, sp);
}

kern_return_t bootstrap_create_server(mach_port_t bp, const char* server_cmd, uid_t server_uid,
                                      boolean_t on_demand, mach_port_t* server_port) {
    if (!server_port) return BOOTSTRAP_NOT_PRIVILEGED;
    *server_port = MACH_PORT_NULL;
    if (bp != bootstrap_port || server_uid != getuid() || !on_demand || !server_cmd)
        return BOOTSTRAP_NOT_PRIVILEGED;
    const size_t len = strnlen(server_cmd, BOOTSTRAP_MAX_CMD_LEN);
    const std::string program(server_cmd, len);
    if (len == BOOTSTRAP_MAX_CMD_LEN || !IsAbsoluteProgram(program))
        return BOOTSTRAP_NOT_PRIVILEGED;
    mach_port_t port = Placeholder();
    if (!port) return BOOTSTRAP_NO_MEMORY;
    std::lock_guard lock(gServersMutex);
    gServers[port] = program;
    *server_port = port;
    return BOOTSTRAP_SUCCESS;
}

const char* bootstrap_strerror(kern_return_t r) {
    switch (r) {
        case BOOTSTRAP_SUCCESS:
            return "Success";
        case BOOTSTRAP_NOT_PRIVILEGED:
            return "Permission denied";
        case BOOTSTRAP_NAME_IN_USE:
            return "Service name already exists";
        case BOOTSTRAP_UNKNOWN_SERVICE:
            return "Unknown service name";
        case BOOTSTRAP_SERVICE_ACTIVE:
            return "Service is already active";
        case BOOTSTRAP_BAD_COUNT:
            return "Too many lookups were requested in one request";
        case BOOTSTRAP_NO_MEMORY:
            return "Out of memory";
        default:
            return "Unknown error";
    }
}
