/*
 * Listens on the configured TCP address and, on its own thread, accepts one application connection
 * at a time, running a Session to completion before accepting the next. All sessions share the
 * same Options, Stats, clock and CameraControls, so camera state persists across connections. The
 * stop_ flag is set by the destructor and also passed to each Session. finished_ is set once the
 * loop exits, whether by stop or by reaching maxConnections.
 */
#include "PhoneServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "Session.h"

namespace phonesim {
namespace {

constexpr int kAcceptWaitMs = 100;

}  // namespace

PhoneServer::PhoneServer(const Options& options, Stats& stats, const SimClock& clock)
    : options_(options), stats_(stats), clock_(clock) {}

PhoneServer::~PhoneServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool PhoneServer::Start(std::string& error) {
    if (!Listen(error)) return false;
    thread_ = std::thread([this] { Loop(); });
    return true;
}

bool PhoneServer::Listen(std::string& error) {
    sockaddr_storage addr{};
    socklen_t length = 0;
    const std::string& text = options_.listenAddress;
    const int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(options_.port);
        length = sizeof *a;
        if (inet_pton(AF_INET, text.c_str(), &a->sin_addr) != 1) length = 0;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(options_.port);
        length = sizeof *a;
        if (inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) != 1) length = 0;
    }
    if (length == 0) {
        error = "bad listen address " + text;
        return false;
    }
    listener_ = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int one = 1;
    if (!listener_.valid() ||
        setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        listen(listener_.get(), 4) != 0) {
        error = "cannot listen on " + text + " port " + std::to_string(options_.port) + ": " +
                std::strerror(errno);
        return false;
    }
    return true;
}

UniqueFd PhoneServer::Accept() {
    pollfd p{listener_.get(), POLLIN, 0};
    // The 100 ms poll bounds how long an idle loop goes without checking stop_. A timeout or poll
    // error returns an invalid fd, which Loop skips.
    if (::poll(&p, 1, kAcceptWaitMs) <= 0) return UniqueFd();
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) return fd;
    const int one = 1;
    // Nagle's algorithm is switched off unless --nagle was given.
    if (!options_.nagle) setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void PhoneServer::Loop() {
    int served = 0;
    while (!stop_.load()) {
        UniqueFd fd = Accept();
        if (!fd.valid()) continue;
        if (options_.verbose) Log("application connected");
        {
            // The inner scope destroys the session before the log line and the served count, so
            // one connection is finished before the next accept.
            Session session(std::move(fd), options_, stats_, controls_, clock_);
            session.Run(stop_);
        }
        if (options_.verbose) Log("connection ended");
        ++served;
        // With maxConnections 3, the loop ends right after the third session returns.
        if (options_.maxConnections > 0 && served >= options_.maxConnections) break;
    }
    finished_ = true;
}

}  // namespace phonesim
