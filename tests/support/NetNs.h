// Network namespaces and veth links for tests that need real interfaces or multicast without
// touching the machine's own network. Needs root and iproute2 ("ip").
//
//   tovra::test::NetNs phone("phone"), app("app");   // two namespaces, loopback up in each
//   tovra::test::VethPair link({&app, "veth0", {"10.77.0.1/24", "fd77::1/64"}},
//                              {&phone, "veth1", {"10.77.0.2/24", "fd77::2/64"}});
//   app.Run([&] { ... code runs on a thread inside "app" ... });
//   std::thread t = phone.Spawn([&] { ... long-running peer inside "phone" ... });
//
// Namespace names are "tovra-<tag>-<pid>-<n>", unique per process; the destructor deletes the
// namespace, and constructing one also deletes leftovers of test processes that have died.
// Threads started from a thread inside a namespace (Run/Spawn) inherit that namespace.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovra::test {

// Runs `command` with /bin/sh; returns its exit status (-1 when it could not run).
int Shell(const std::string& command);

// True when this process may create namespaces (root and "ip" available).
bool CanCreateNetNs();

class NetNs {
public:
    // Creates the namespace and brings its loopback up; IPv6 duplicate address detection is off
    // so that addresses are usable at once. Throws std::runtime_error on failure.
    explicit NetNs(const std::string& tag = "ns");
    ~NetNs();
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;

    const std::string& name() const { return name_; }

    // Runs a shell command line inside the namespace; returns its exit status.
    int Exec(const std::string& command) const;

    // Moves the calling thread into the namespace (only that thread). Throws on failure.
    void Enter() const;

    // Runs `fn` on a new thread inside the namespace, waits for it and returns its result.
    // Exceptions thrown by `fn` are passed on.
    template <typename F>
    auto Run(F&& fn) const -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::exception_ptr error;
        if constexpr (std::is_void_v<R>) {
            RunOnThread([&] {
                try {
                    fn();
                } catch (...) {
                    error = std::current_exception();
                }
            });
            if (error) std::rethrow_exception(error);
        } else {
            std::optional<R> result;
            RunOnThread([&] {
                try {
                    result.emplace(fn());
                } catch (...) {
                    error = std::current_exception();
                }
            });
            if (error) std::rethrow_exception(error);
            return std::move(*result);
        }
    }

    // Starts `fn` on a new thread inside the namespace; the caller joins it. `fn` must not throw
    // (nor may entering the namespace fail once the thread runs: that terminates).
    std::thread Spawn(std::function<void()> fn) const;

private:
    void RunOnThread(const std::function<void()>& fn) const;

    std::string name_;
};

// One end of a veth link: its namespace, interface name (at most 15 characters) and the
// addresses to add in "address/prefix" form, IPv4 or IPv6.
struct VethEnd {
    const NetNs* ns;
    std::string name;
    std::vector<std::string> addresses;
    bool linkLocal = true;  // false: no automatic fe80:: address on this end
};

// A veth pair created directly inside the two namespaces (so names never meet the host's), with
// the given addresses and both ends up. Deleted on destruction (and with either namespace).
class VethPair {
public:
    VethPair(VethEnd a, VethEnd b);
    ~VethPair();
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    const VethEnd& a() const { return a_; }
    const VethEnd& b() const { return b_; }

private:
    VethEnd a_, b_;
};

}  // namespace tovra::test
