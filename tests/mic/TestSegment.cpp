/*
 * Gives reader tests the writer's side of a segment: a per-process name exported through
 * TOVRA_SEGMENT, then a mapping that replaces the FIFO and reads its level under the segment's
 * mutex, just as the application writes them.
 */
#include "TestSegment.h"

#include <unistd.h>

#include <cstdlib>

#include "shared/SegmentLock.h"
#include "shared/SegmentName.h"

namespace mictest {

std::string UsePrivateSegment(const char* label) {
    // The pid keeps concurrent test processes on separate segments, and overwriting the variable
    // lets each test switch names.
    const std::string name = "/tovra-mic-" + std::string(label) + "-" + std::to_string(getpid());
    setenv("TOVRA_SEGMENT", name.c_str(), 1);
    return name;
}

TestSegment::TestSegment() {
    // Creates the segment if needed; Ok reports whether the mapping succeeded.
    mMap.Attach(CamSharedMem::SegmentName(), true);
}

void TestSegment::SetFifo(const std::vector<float>& samples) {
    CamSharedMem::SegmentLock lock(mMap.Mutex(), std::chrono::seconds(2));
    for (size_t i = 0; i < samples.size(); ++i)
        mMap.Get()->audioSamples[i] = samples[i];
    // The level counts bytes, four per float.
    mMap.Get()->audioBytes = uint32_t(samples.size() * 4);
}

uint32_t TestSegment::FifoBytes() {
    CamSharedMem::SegmentLock lock(mMap.Mutex(), std::chrono::seconds(2));
    return mMap.Get()->audioBytes;
}

void TestSegment::SetConnected(bool connected) {
    // Set through StoreFlag without taking the mutex.
    CamSharedMem::StoreFlag(mMap.Get()->mobileConnected, connected);
}

std::vector<float> Numbered(size_t count, float first) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = first + float(i);
    return v;
}

}  // namespace mictest
