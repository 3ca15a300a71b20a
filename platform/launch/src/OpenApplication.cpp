#include "launch/OpenApplication.h"

#include <sysroot/SystemPath.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tovra::launch {

namespace {

bool HasParentComponent(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

// The grandchild: only async-signal-safe calls until exec; the exec's errno goes to `report`.
[[noreturn]] void ExecProgram(char* const argv[], int devNull, int report) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &dfl, nullptr);
    for (int fd = 0; fd < 3; ++fd)
        dup2(devNull, fd);
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    execv(argv[0], argv);
    const int e = errno;
    (void)!write(report, &e, sizeof(e));
    _exit(127);
}

// Forks twice so that the program is nobody's child here; answers the errno of the failure.
int SpawnDetached(char* const argv[]) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t child = devNull < 0 ? -1 : fork();
    if (child == 0) {
        setsid();
        const pid_t program = fork();
        if (program == 0) ExecProgram(argv, devNull, report[1]);
        const int e = program < 0 ? errno : 0;
        if (e) (void)!write(report[1], &e, sizeof(e));
        _exit(0);
    }
    int result = child < 0 ? errno : 0;
    close(report[1]);
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        int e = 0;
        if (read(report[0], &e, sizeof(e)) == static_cast<ssize_t>(sizeof(e))) result = e;
    }
    close(report[0]);
    if (devNull >= 0) close(devNull);
    return result;
}

}  // namespace

std::string ApplicationProgram(const std::string& bundlePath) {
    std::string path = bundlePath;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string suffix = ".app";
    if (path.empty() || path[0] != '/' || HasParentComponent(path) ||
        path.size() <= suffix.size() ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1, path.size() - slash - 1 - suffix.size());
    if (name.empty()) return {};
    return tovra::SystemPath(path + "/Contents/MacOS/" + name);
}

int OpenApplication(const std::string& bundlePath, const std::vector<std::string>& args) {
    std::string program = ApplicationProgram(bundlePath);
    if (program.empty()) return ENOENT;
    // Everything the child needs is built before the fork.
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return SpawnDetached(argv.data());
}

}  // namespace tovra::launch
