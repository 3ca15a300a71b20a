/*
 * Gives the UI tests their shared environment: private temporary config and runtime folders and a
 * fresh segment name, all handed over through environment variables. These must therefore be set
 * before the processes or settings objects that read them are created. Waiting comes in two forms:
 * WaitUntil and Pump keep this process's Qt event loop running, while Eventually only sleeps, for
 * conditions that other processes change. SegmentPeek maps the segment read-only for checks, and
 * opens it writable only briefly to plant a change. The helpers also read counters from the
 * simulated phone's output and check or extend the network namespace.
 */
#include "TestEnv.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <fcntl.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace uitest {

// Uses TMPDIR when set and non-empty, otherwise /tmp. mkdtemp replaces the XXXXXX in place and
// creates the folder; if it fails, this throws.
std::string MakeTempDir(const char* label) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/tovra-ui-" + label + "-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The static initialiser runs once per process, so every call returns the same folder. Calling
// PrivateRuntime here means the runtime folder is also in place whenever the home folder is.
const std::string& PrivateHome() {
    static const std::string home = [] {
        std::string dir = MakeTempDir("config");
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        return dir;
    }();
    PrivateRuntime();
    return home;
}

const std::string& PrivateRuntime() {
    static const std::string runtime = [] {
        std::string dir = MakeTempDir("run");
        // The runtime folder is kept at 0700, as a runtime folder is expected to be.
        chmod(dir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        return dir;
    }();
    return runtime;
}

// The counter gives each call in one process a new name and the pid keeps processes apart, for
// example "/tovra-ui-e2e-1234-1". The leading slash is the form shm_open names take.
std::string UseFreshSegment(const char* label) {
    static int serial = 0;
    const std::string name = "/tovra-ui-" + std::string(label) + "-" + std::to_string(getpid()) +
                             "-" + std::to_string(++serial);
    setenv("TOVRA_SEGMENT", name.c_str(), 1);
    return name;
}

// Does nothing if an application object already exists. The offscreen platform applies only if
// QT_QPA_PLATFORM is not already set. argc and argv are static because QApplication keeps
// referring to them.
void EnsureApp() {
    if (QCoreApplication::instance()) return;
    PrivateHome();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "tovra-ui-test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives as long as the process
}

// Each round lets events run for up to 20 ms and then sleeps 5 ms. On timeout the predicate is
// checked once more, so a condition met at the last moment still counts.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        if (clock.elapsed() >= timeout.count()) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// The predicate is never true, so the event loop runs for the whole time.
void Pump(std::chrono::milliseconds time) {
    WaitUntil([] { return false; }, time);
}

// Processes no events, so it suits conditions that other processes change, polled every 20 ms.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Parses the decimal number after the first `"key":`. For example, `{"acks":12,...}` with key
// "acks" gives 12. It returns -1 when the tag is missing or no digits follow.
long SummaryCount(const std::string& output, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    const size_t at = output.find(tag);
    if (at == std::string::npos) return -1;
    const char* digits = output.c_str() + at + tag.size();
    char* end = nullptr;
    const long value = std::strtol(digits, &end, 10);
    return end == digits ? -1 : value;
}

// Only a successful Open leaves a mapping to release.
SegmentPeek::~SegmentPeek() {
    if (seg_) munmap(const_cast<CamSharedMem::Segment*>(seg_), CamSharedMem::kSegmentSize);
}

// Repeated calls keep the first mapping. A segment whose size is not kSegmentSize is refused, so
// fields read through seg_ always lie inside the mapping.
bool SegmentPeek::Open() {
    if (seg_) return true;
    const int fd = shm_open(name_.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || size_t(st.st_size) != CamSharedMem::kSegmentSize) {
        close(fd);
        return false;
    }
    void* p = mmap(nullptr, CamSharedMem::kSegmentSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    seg_ = static_cast<const CamSharedMem::Segment*>(p);
    return true;
}

// Opens by name without mapping, so it reports whether the name still exists even while an earlier
// mapping from Open outlives an unlink.
bool SegmentPeek::Exists() const {
    const int fd = shm_open(name_.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// True only if every interface is lo or starts with "tvethui"; also false if the list cannot be
// read.
bool InPrivateNetworkNamespace() {
    // A fresh namespace has loopback only (plus what these tests add to it).
    struct if_nameindex* names = if_nameindex();
    if (!names) return false;
    bool ours = true;
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n)
        ours = ours &&
               (std::strcmp(n->if_name, "lo") == 0 || std::strncmp(n->if_name, "tvethui", 7) == 0);
    if_freenameindex(names);
    return ours;
}

// Refuses outside a private namespace. The shell command creates the veth pair only if tvethui0 is
// missing, so repeated calls succeed.
bool AddListeningInterface() {
    if (!InPrivateNetworkNamespace()) return false;
    return std::system(
               "ip link show tvethui0 >/dev/null 2>&1 || "
               "(ip link add tvethui0 type veth peer name tvethui1 && "
               "ip addr add 10.78.0.1/24 dev tvethui0 && "
               "ip link set tvethui0 up && ip link set tvethui1 up)") == 0;
}

// snprintf truncates the text to the field and always ends it with a terminator.
bool SegmentPeek::LeaveModuleError(const char* text) const {
    return Scribble([text](CamSharedMem::Segment& seg) {
        std::snprintf(seg.moduleError, sizeof seg.moduleError, "%s", text);
    });
}

// The segment is mapped writable only for the duration of `change`.
bool SegmentPeek::Scribble(const std::function<void(CamSharedMem::Segment&)>& change) const {
    const int fd = shm_open(name_.c_str(), O_RDWR, 0);
    if (fd < 0) return false;
    void* p = mmap(nullptr, CamSharedMem::kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    change(*static_cast<CamSharedMem::Segment*>(p));
    munmap(p, CamSharedMem::kSegmentSize);
    return true;
}

// With TOVRA_ROOT unset, the prefix is empty and the path starts at the filesystem root.
std::string StagedApp() {
    const char* root = std::getenv("TOVRA_ROOT");
    return std::string(root ? root : "") +
           "/Applications/TovraWebcam.app/Contents/MacOS/TovraWebcam";
}

// With TOVRA_BIN unset, this gives "/" followed by the name.
std::string ToolPath(const char* name) {
    const char* bin = std::getenv("TOVRA_BIN");
    return std::string(bin ? bin : "") + "/" + name;
}

}  // namespace uitest
