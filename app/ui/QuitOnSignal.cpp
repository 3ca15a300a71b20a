/*
 * A signal handler writes one byte into a socket pair whose other end a QSocketNotifier watches,
 * so the quit happens on the event loop thread and not inside the handler.
 */
#include "QuitOnSignal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace {
// [0] is written by the handler (only async-signal-safe calls there), [1] read by the loop.
int gPipe[2] = {-1, -1};
}  // namespace

QuitOnSignal::QuitOnSignal(QObject* parent) : QObject(parent) {
    // Returns without installing anything when a pair already exists or cannot be made.
    if (gPipe[0] != -1 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gPipe) != 0) return;
    // Both ends are nonblocking, so the handler never blocks on a full buffer and Drain's loop
    // ends once nothing is pending.
    fcntl(gPipe[0], F_SETFL, O_NONBLOCK);
    fcntl(gPipe[1], F_SETFL, O_NONBLOCK);
    notifier = new QSocketNotifier(gPipe[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &QuitOnSignal::Drain);
    struct sigaction sa {};
    sa.sa_handler = &QuitOnSignal::Handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

QuitOnSignal::~QuitOnSignal() {
    if (gPipe[0] == -1) return;
    // Handlers are reset before the descriptors close, so no signal writes to a closed descriptor.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    delete notifier;
    close(gPipe[0]);
    close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
}

void QuitOnSignal::Handler(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(gPipe[0], &byte, 1);
}

void QuitOnSignal::Drain() {
    char buffer[16];
    while (read(gPipe[1], buffer, sizeof buffer) > 0) {
    }
    QCoreApplication::quit();
}
