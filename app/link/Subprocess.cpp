/*
 * Starts a program directly from an argument vector, with standard input from /dev/null and
 * standard output and error both sent into one pipe, then reads that pipe into a bounded string
 * until end of file or a stop request. SpawnActions and SpawnAttr wrap the spawn structures so
 * they are destroyed on every return path. After a stop the child is killed, and in every started
 * case it is reaped before returning.
 */
#include "Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <posix/UniqueFd.h>
#include "FdWait.h"
#include "StopEvent.h"

extern char** environ;

namespace {

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&fa_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

// The program starts with no blocked signals and SIGPIPE at its default, whatever the caller's
// thread had set.
class SpawnAttr {
public:
    SpawnAttr() {
        posix_spawnattr_init(&attr_);
        sigset_t none, pipe;
        sigemptyset(&none);
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &pipe);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Reads until end of file (or until the caller stops); false when stopped.
bool Drain(int fd, std::string& out, const StopEvent* stop) {
    char piece[1024];
    for (;;) {
        const FdWait w = WaitFd(fd, POLLIN, -1, stop ? stop->fd() : -1);
        if (w == FdWait::Stopped) return false;
        if (w != FdWait::Ready) return true;
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        // Once the cap is reached, room is 0 and nothing more is appended, but reading goes on so
        // the child never blocks on a full pipe; for example, with 1048000 bytes held, room is 576
        // and a 1024-byte read adds only 576.
        const size_t room = kMaxProgramOutput - out.size();
        out.append(piece, size_t(n) < room ? size_t(n) : room);
    }
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv, const StopEvent* stop) {
    ProgramRun run;
    if (argv.empty()) {
        run.error = EINVAL;
        return run;
    }
    int fds[2];
    // O_CLOEXEC keeps the parent's ends out of the child; the dup2 copies onto 1 and 2 do not
    // carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.error = errno;
        return run;
    }
    posix::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 2);

    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const SpawnAttr attr;
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
    // The parent's write end must close here, or the pipe would never report end of file and Drain
    // would wait forever after the program ends.
    writeEnd.reset();
    if (rc != 0) {
        run.error = rc;
        return run;
    }
    run.started = true;
    if (!Drain(readEnd.get(), run.output, stop)) {
        run.stopped = true;
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    // Reaps the child, whether killed or not, retrying when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return run;
}
