// A private segment name and configuration directory for each test, and the error texts the
// code under test reported (this binary's error sink).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shared/CamSharedMem.h"
#include "shared/SegmentMapping.h"
#include "shared/SegmentReplacement.h"

namespace segtest {

// Texts handed to ReportErrorDesc since the last call of ClearErrors.
std::vector<std::string> Errors();
void ClearErrors();

class SegmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        name = "/tovra-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        setenv("TOVRA_SEGMENT", name.c_str(), 1);
        char dir[] = "/tmp/tovra-seg-cfg-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        config = dir;
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ClearErrors();
    }
    void TearDown() override {
        shm_unlink(name.c_str());
        shm_unlink((name + CamSharedMem::kReplacementSuffix).c_str());  // a killed replacer's
        std::error_code ec;
        std::filesystem::remove_all(config, ec);
    }

    bool NameExists() const {
        int fd = shm_open(name.c_str(), O_RDWR, 0);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }

    std::string name;
    std::string config;
};

// Maps a segment by name without counting itself in, to look at or doctor its fields.
class RawView {
public:
    explicit RawView(const std::string& name, size_t size = CamSharedMem::kSegmentSize)
        : mSize(size) {
        int fd = shm_open(name.c_str(), O_RDWR, 0);
        if (fd < 0) return;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (p != MAP_FAILED) mSeg = static_cast<CamSharedMem::Segment*>(p);
    }
    ~RawView() {
        if (mSeg) munmap(mSeg, mSize);
    }
    RawView(const RawView&) = delete;
    RawView& operator=(const RawView&) = delete;
    CamSharedMem::Segment* operator->() const { return mSeg; }
    CamSharedMem::Segment& operator*() const { return *mSeg; }
    explicit operator bool() const { return mSeg != nullptr; }

private:
    CamSharedMem::Segment* mSeg = nullptr;
    size_t mSize;
};

// Makes a segment object of the given size (full size: zero except `version`), as a foreign or
// broken creator would leave it.
inline bool MakeForeignSegment(const std::string& name, size_t size, int32_t version) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, off_t(size)) == 0;
    close(fd);
    if (!ok || size != CamSharedMem::kSegmentSize) return ok;
    RawView view(name);
    if (!view) return false;
    view->version = version;
    return true;
}

// A live process that has the segment open, as a program that does not follow our attach rules
// (another version) would; killed when the object goes.
class ForeignHolder {
public:
    explicit ForeignHolder(const std::string& name) {
        int ready[2];
        if (pipe(ready) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            int fd = shm_open(name.c_str(), O_RDWR, 0);
            (void)!write(ready[1], fd >= 0 ? "y" : "n", 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c = 0;
        mOk = mPid > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~ForeignHolder() {
        if (mPid <= 0) return;
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    ForeignHolder(const ForeignHolder&) = delete;
    ForeignHolder& operator=(const ForeignHolder&) = delete;
    bool ok() const { return mOk; }

private:
    pid_t mPid = -1;
    bool mOk = false;
};

// Another attacher (the microphone's reader, say) that takes the segment's mutex the plain way
// and is then stopped while it holds it; killed when the object goes, or by Kill.
class StoppedHolder {
public:
    explicit StoppedHolder(const std::string& name) {
        int ready[2];
        if (pipe(ready) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            CamSharedMem::SegmentMapping map;
            if (map.Attach(name, false)) pthread_mutex_lock(&map.Get()->mutex);
            (void)!write(ready[1], map.Mapped() ? "y" : "n", 1);
            raise(SIGSTOP);
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        int status = 0;
        mOk = mPid > 0 && read(ready[0], &c, 1) == 1 && c == 'y' &&
              waitpid(mPid, &status, WUNTRACED) == mPid && WIFSTOPPED(status);
        close(ready[0]);
    }
    ~StoppedHolder() { Kill(); }
    StoppedHolder(const StoppedHolder&) = delete;
    StoppedHolder& operator=(const StoppedHolder&) = delete;
    bool ok() const { return mOk; }
    void Kill() {
        if (mPid <= 0) return;
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

private:
    pid_t mPid = -1;
    bool mOk = false;
};

// Runs body in a child process; returns its exit status (or -1 when it did not exit normally).
inline int InChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A one-shot signal between processes (a pipe).
class Gate {
public:
    Gate() {
        if (pipe(mFd) != 0) mFd[0] = mFd[1] = -1;
    }
    ~Gate() {
        for (int fd : mFd)
            if (fd >= 0) close(fd);
    }
    void Open(int n = 1) {
        for (int i = 0; i < n; ++i)
            (void)!write(mFd[1], "x", 1);
    }
    bool Wait() {
        char c;
        return read(mFd[0], &c, 1) == 1;
    }

private:
    int mFd[2];
};

}  // namespace segtest
