// The fuzz targets of the product's untrusted inputs. Each takes one arbitrary input, feeds it
// to the real component the way its source would, and aborts when a rule is broken. The same
// functions run under libFuzzer (clang) and in the suite's bounded replay (any compiler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovra_fuzz {

using Input = std::vector<uint8_t>;

struct FuzzTarget {
    const char* name;  // also the folder of its corpus under tests/fuzz/corpus
    void (*run)(const uint8_t* data, size_t size);
    std::vector<Input> (*seeds)();  // well-formed inputs built in code
};

// Every target, in a fixed order.
const std::vector<FuzzTarget>& AllTargets();

// Stops the process with a message when a rule is broken (libFuzzer reports the input).
[[noreturn]] void Broken(const char* rule);

void RunMachPacket(const uint8_t* data, size_t size);
std::vector<Input> MachPacketSeeds();
void RunPluginSide(const uint8_t* data, size_t size);
std::vector<Input> PluginSideSeeds();
void RunPhoneStream(const uint8_t* data, size_t size);
std::vector<Input> PhoneStreamSeeds();
void RunDiscovery(const uint8_t* data, size_t size);
std::vector<Input> DiscoverySeeds();
void RunSegmentReader(const uint8_t* data, size_t size);
std::vector<Input> SegmentReaderSeeds();

}  // namespace tovra_fuzz

#define TOVRA_FUZZ_CHECK(cond)                    \
    do {                                          \
        if (!(cond)) ::tovra_fuzz::Broken(#cond); \
    } while (0)
