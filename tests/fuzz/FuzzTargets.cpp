/*
 * Holds the table of targets (name, run function and seed builder) that the replay suite walks,
 * and the abort that a failed TOVRA_FUZZ_CHECK ends in.
 */
#include "FuzzTargets.h"

#include <cstdio>
#include <cstdlib>

namespace tovra_fuzz {

const std::vector<FuzzTarget>& AllTargets() {
    // Built once, on the first call.
    static const std::vector<FuzzTarget> targets = {
        {"mach_packet", RunMachPacket, MachPacketSeeds},
        {"plugin_side", RunPluginSide, PluginSideSeeds},
        {"phone_stream", RunPhoneStream, PhoneStreamSeeds},
        {"discovery", RunDiscovery, DiscoverySeeds},
        {"segment_reader", RunSegmentReader, SegmentReaderSeeds},
    };
    return targets;
}

void Broken(const char* rule) {
    std::fprintf(stderr, "fuzz rule broken: %s\n", rule);
    std::abort();
}

}  // namespace tovra_fuzz
