/*
 * Maps a named shared-memory segment read-only and reports how many float audio samples its writer
 * says are queued, capped at the queue's capacity.
 */
#include "AudioBacklog.h"

#include <fcntl.h>
#include <posix/UniqueFd.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "shared/CamSharedMem.h"

namespace desktop {

std::unique_ptr<AudioBacklog> AudioBacklog::Open(const std::string& name) {
    posix::UniqueFd fd(shm_open(name.c_str(), O_RDONLY, 0));
    struct stat st {};
    // A size other than the segment size means another layout, so nothing is mapped.
    if (!fd || fstat(fd.get(), &st) != 0 || size_t(st.st_size) != CamSharedMem::kSegmentSize)
        return nullptr;
    void* mapping = mmap(nullptr, CamSharedMem::kSegmentSize, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (mapping == MAP_FAILED) return nullptr;
    // The view owns the mapping before the version check, so the early null return unmaps it.
    std::unique_ptr<AudioBacklog> view(new AudioBacklog(mapping));
    const auto* seg = static_cast<const CamSharedMem::Segment*>(mapping);
    if (__atomic_load_n(&seg->version, __ATOMIC_ACQUIRE) != CamSharedMem::kVersion) return nullptr;
    return view;
}

AudioBacklog::~AudioBacklog() {
    munmap(mapping_, CamSharedMem::kSegmentSize);
}

uint32_t AudioBacklog::Frames() const {
    const auto* seg = static_cast<const CamSharedMem::Segment*>(mapping_);
    uint32_t bytes = __atomic_load_n(&seg->audioBytes, __ATOMIC_RELAXED);
    if (bytes > CamSharedMem::kAudioMaxBytes) bytes = CamSharedMem::kAudioMaxBytes;
    // For example, 1000 bytes give 250 frames of four-byte floats.
    return bytes / sizeof(float);
}

}  // namespace desktop
