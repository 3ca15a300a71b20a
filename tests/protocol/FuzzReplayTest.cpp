// Replays the server decoder's fuzz rules without libFuzzer: every seed request, the seed
// corpus kept in the repository, and a bounded number of deterministic mutations of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "SampleRequests.h"
#include "ServerFuzzHarness.h"
#include "protocol/dpa/MessageSet.h"
#include "tests/support/Corpus.h"

namespace tovra_test {
namespace {

namespace fs = std::filesystem;
using Message = std::vector<uint8_t>;

std::vector<Message> Seeds() {
    std::vector<Message> seeds;
    for (mach_msg_id_t id = CMIO::DPA::Sample::kFirstRequestId - 1;
         id <= CMIO::DPA::Sample::kLastRequestId + 1; ++id)
        seeds.push_back(SampleRequest(id));
    for (Message& m : ReadCorpus("tests/protocol/corpus"))
        seeds.push_back(std::move(m));
    return seeds;
}

// One random change of the kind that finds decoder faults: bits, boundary values in size,
// count and length fields, truncation and extension.
void Mutate(Message& m, std::mt19937& rng) {
    static const uint32_t kValues[] = {0,   1,   3,   4,   12,  16,         24,         36,
                                       520, 512, 513, 560, 564, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
    switch (rng() % 6) {
        case 0:
            if (!m.empty()) m[pick(m.size())] ^= uint8_t(1u << (rng() % 8));
            break;
        case 1:
            if (m.size() >= 4) {
                const uint32_t v = kValues[pick(std::size(kValues))];
                std::memcpy(m.data() + (pick(m.size() - 3) & ~size_t(3)), &v, 4);
            }
            break;
        case 2:
            m.resize(pick(m.size() + 1));
            break;
        case 3:
            m.resize(m.size() + 1 + pick(64), uint8_t(rng()));
            break;
        case 4:
            if (m.size() >= 4) m[3] ^= 0x80;  // complex bit
            break;
        default:
            if (m.size() >= 40) {  // a descriptor's type or disposition byte
                m[pick(2) ? 39 : 38] = uint8_t(rng() % 24);
            }
            break;
    }
}

TEST(ServerDecoderFuzzReplay, SeedsAndMutationsKeepTheRules) {
    const std::vector<Message> seeds = Seeds();
    for (const Message& s : seeds)
        FuzzOneRequest(s.data(), s.size());

    std::mt19937 rng(20261213);
    int runs = 0;
    for (; runs < 40000; ++runs) {
        Message m = seeds[rng() % seeds.size()];
        for (int n = 1 + int(rng() % 4); n > 0; --n)
            Mutate(m, rng);
        FuzzOneRequest(m.data(), m.size());
    }
    RecordProperty("mutations", runs);
    SUCCEED() << runs << " mutated requests";
}

// Writes the seed requests as corpus files into $PROTOCOL_SEED_DIR (used by
// scripts/fuzz-protocol to start the libFuzzer corpus).
TEST(ServerDecoderFuzzReplay, WriteSeeds) {
    const char* dir = std::getenv("PROTOCOL_SEED_DIR");
    if (!dir) GTEST_SKIP() << "PROTOCOL_SEED_DIR not set";
    fs::create_directories(dir);
    int n = 0;
    for (const Message& s : Seeds()) {
        std::ofstream out(fs::path(dir) / ("seed-" + std::to_string(n++)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size()));
    }
}

}  // namespace
}  // namespace tovra_test
