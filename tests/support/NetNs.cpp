/*
 * Test helpers that make throwaway Linux network namespaces and veth links by running the ip tool
 * through the shell. A NetNs first deletes namespaces left by dead processes, then adds one with a
 * unique name, brings up loopback, turns off IPv6 duplicate address detection, and deletes it when
 * destroyed. Exec runs shell commands inside it; Enter, RunOnThread and Spawn move a thread into
 * it with setns. VethPair joins two NetNs objects, which it uses again in its destructor, so they
 * must outlive it. Setup failures throw std::runtime_error.
 */
#include "NetNs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tovra::test {
namespace {

constexpr const char* kPrefix = "tovra-";
constexpr const char* kNetNsDir = "/run/netns";

// Counts the namespaces made by this process, so several made in one run get distinct names.
std::atomic<int> g_sequence{0};

void Check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// Leftovers are "tovra-<tag>-<pid>-<n>" whose <pid> no longer runs.
void DeleteLeftovers() {
    DIR* dir = opendir(kNetNsDir);
    if (!dir) return;
    // Stale names are collected first and deleted only after closedir, so the directory is not
    // changed while it is being read.
    std::vector<std::string> stale;
    while (const dirent* e = readdir(dir)) {
        const std::string n = e->d_name;
        if (n.rfind(kPrefix, 0) != 0) continue;
        // For "tovra-web-cam-4242-3", the last dash comes before 3 and the one before it comes
        // before 4242, so the pid is found even when the tag holds dashes. kill with signal 0 only
        // probes the process, and only ESRCH (no such process) marks a name as stale.
        const size_t last = n.rfind('-');
        const size_t before = last == std::string::npos ? last : n.rfind('-', last - 1);
        if (before == std::string::npos) continue;
        const long pid = std::strtol(n.c_str() + before + 1, nullptr, 10);
        if (pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH) stale.push_back(n);
    }
    closedir(dir);
    for (const std::string& n : stale)
        Shell("ip netns del " + n + " 2>/dev/null");
}

}  // namespace

// Returns the command's exit status, or -1 when system itself fails or the shell did not exit
// normally.
int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Needs an effective uid of root and an ip binary that runs.
bool CanCreateNetNs() {
    return geteuid() == 0 && Shell("ip -V >/dev/null 2>&1") == 0;
}

NetNs::NetNs(const std::string& tag) {
    DeleteLeftovers();
    name_ = std::string(kPrefix) + tag + "-" + std::to_string(getpid()) + "-" +
            std::to_string(g_sequence++);
    Check(Shell("ip netns add " + name_) == 0, "ip netns add " + name_ + " failed");
    // With duplicate address detection off, IPv6 addresses can be used at once instead of first
    // waiting out the tentative state.
    const bool ready =
        Exec("ip link set lo up") == 0 &&
        Exec("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0") == 0;
    if (!ready) {
        // A constructor that throws never runs the destructor, so the namespace must be deleted
        // here or it would be left behind.
        Shell("ip netns del " + name_);
        throw std::runtime_error("setting up namespace " + name_ + " failed");
    }
}

NetNs::~NetNs() {
    Shell("ip netns del " + name_ + " 2>/dev/null");
}

// Wraps the command in single quotes for sh -c and turns each ' into '\'' (close, escaped quote,
// reopen), so echo 'a' becomes 'echo '\''a'\'''. Returns the exit status as Shell does.
int NetNs::Exec(const std::string& command) const {
    std::string quoted = "'";
    for (const char c : command)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    return Shell("ip netns exec " + name_ + " sh -c " + quoted);
}

void NetNs::Enter() const {
    const std::string path = std::string(kNetNsDir) + "/" + name_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0, "open " + path + ": " + std::strerror(errno));
    const int rc = ::setns(fd, CLONE_NEWNET);
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    Check(rc == 0, "setns " + name_ + ": " + std::strerror(err));
}

// Runs fn on a new thread so the caller's thread keeps its own namespace. A failure to enter is
// carried out of the thread and rethrown after join.
void NetNs::RunOnThread(const std::function<void()>& fn) const {
    std::exception_ptr error;
    std::thread t([&] {
        try {
            Enter();
        } catch (...) {
            error = std::current_exception();
            return;
        }
        fn();
    });
    t.join();
    if (error) std::rethrow_exception(error);
}

std::thread NetNs::Spawn(std::function<void()> fn) const {
    const std::string path = std::string(kNetNsDir) + "/" + name_;
    Check(::access(path.c_str(), F_OK) == 0, "namespace " + name_ + " is gone");
    // The thread captures this, so the NetNs must stay alive until the thread has finished.
    return std::thread([this, fn = std::move(fn)] {
        Enter();
        fn();
    });
}

VethPair::VethPair(VethEnd a, VethEnd b) : a_(std::move(a)), b_(std::move(b)) {
    Check(a_.ns && b_.ns, "veth ends need namespaces");
    // One ip call creates both ends, each placed directly into its own namespace.
    Check(Shell("ip link add " + a_.name + " netns " + a_.ns->name() + " type veth peer name " +
                b_.name + " netns " + b_.ns->name()) == 0,
          "creating veth " + a_.name + "/" + b_.name + " failed");
    for (const VethEnd* end : {&a_, &b_}) {
        // addrgenmode none keeps the kernel from giving an IPv6 link-local address to an end that
        // should not have one.
        if (!end->linkLocal) end->ns->Exec("ip link set " + end->name + " addrgenmode none");
        for (const std::string& addr : end->addresses) {
            // A colon marks an IPv6 address, which is added with nodad so it can be used at once.
            const bool v6 = addr.find(':') != std::string::npos;
            Check(end->ns->Exec("ip addr add " + addr + " dev " + end->name +
                                (v6 ? " nodad" : "")) == 0,
                  "adding " + addr + " to " + end->name + " failed");
        }
        Check(end->ns->Exec("ip link set " + end->name + " up") == 0,
              "bringing up " + end->name + " failed");
    }
}

VethPair::~VethPair() {
    // Deleting one end of a veth pair also removes its peer, so only a_ is deleted.
    a_.ns->Exec("ip link del " + a_.name + " 2>/dev/null");
}

}  // namespace tovra::test
