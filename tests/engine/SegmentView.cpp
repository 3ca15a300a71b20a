/*
 * Maps the shared segment read-write under the name CamSharedMem::SegmentName gives. It also hands
 * each caller a segment name unique to this process and call.
 */
#include "SegmentView.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "shared/SegmentName.h"

namespace enginetest {

std::unique_ptr<SegmentView> SegmentView::Open() {
    // Without O_CREAT this fails when no segment exists, and Open returns null.
    const int fd = shm_open(CamSharedMem::SegmentName().c_str(), O_RDWR, 0);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, CamSharedMem::kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed, until munmap in the destructor.
    close(fd);
    if (p == MAP_FAILED) return nullptr;
    return std::unique_ptr<SegmentView>(new SegmentView(static_cast<CamSharedMem::Segment*>(p)));
}

SegmentView::~SegmentView() {
    munmap(seg_, CamSharedMem::kSegmentSize);
}

std::string UseFreshSegment() {
    static std::atomic<int> counter{0};
    // The process id and the counter keep names apart across parallel test processes and across
    // repeated calls.
    const std::string name =
        "/tovra-engine-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    setenv("TOVRA_SEGMENT", name.c_str(), 1);
    if (const char* config = getenv("XDG_CONFIG_HOME")) {
        std::error_code ec;
        // The error_code overload means a missing folder does not throw.
        std::filesystem::remove_all(std::filesystem::path(config) / "tovra", ec);
    }
    return name;
}

}  // namespace enginetest
