// Replays every fuzz target without libFuzzer: the seeds built in code, the corpus kept in the
// repository, and a fixed number of deterministic mutations of them (the same work on every
// run, whatever the machine's speed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "FuzzTargets.h"
#include "tests/support/Corpus.h"

namespace tovra_fuzz {
namespace {

namespace fs = std::filesystem;

// One random change of the kinds that find decoder faults: bits, boundary values in length,
// count and size fields, truncation and extension.
void Mutate(Input& m, std::mt19937& rng) {
    static const uint32_t kValues[] = {0,    1,       3,       4,          8,          12,
                                       24,   28,      144,     280,        560,        4096,
                                       8192, 1 << 20, 2000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
    switch (rng() % 6) {
        case 0:
            if (!m.empty()) m[pick(m.size())] ^= uint8_t(1u << (rng() % 8));
            break;
        case 1:
            if (m.size() >= 4) {
                const uint32_t v = kValues[pick(std::size(kValues))];
                std::memcpy(m.data() + pick(m.size() - 3), &v, 4);
            }
            break;
        case 2:
            m.resize(pick(m.size() + 1));
            break;
        case 3:
            m.resize(m.size() + 1 + pick(64), uint8_t(rng()));
            break;
        case 4:
            if (!m.empty()) m[pick(m.size())] = uint8_t(rng());
            break;
        default:
            if (m.size() >= 2) std::swap(m[pick(m.size())], m[pick(m.size())]);
            break;
    }
}

// Mutations per target: a fixed number, so the suite's work does not depend on the clock.
const std::map<std::string, int> kMutations = {
    {"mach_packet", 2000}, {"plugin_side", 2000},    {"phone_stream", 2000},
    {"discovery", 2000},   {"segment_reader", 1000},
};

class FuzzReplay : public testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzReplay, SeedsCorpusAndMutationsKeepTheRules) {
    const FuzzTarget& t = GetParam();
    std::vector<Input> inputs = t.seeds();
    ASSERT_FALSE(inputs.empty());
    const std::vector<Input> corpus =
        tovra_test::ReadCorpus("tests/fuzz/corpus/" + std::string(t.name));
    inputs.insert(inputs.end(), corpus.begin(), corpus.end());
    for (const Input& in : inputs)
        t.run(in.data(), in.size());
    std::mt19937 rng(20261213);
    const int rounds = kMutations.at(t.name);
    for (int i = 0; i < rounds; ++i) {
        Input m = inputs[rng() % inputs.size()];
        for (int n = 1 + int(rng() % 4); n > 0; --n)
            Mutate(m, rng);
        t.run(m.data(), m.size());
    }
    RecordProperty("corpus", int(corpus.size()));
}

// Writes each target's seeds into $FUZZ_SEED_DIR/<target>/ (scripts/fuzz starts from them).
TEST_P(FuzzReplay, WriteSeeds) {
    const char* dir = std::getenv("FUZZ_SEED_DIR");
    if (!dir) GTEST_SKIP() << "FUZZ_SEED_DIR not set";
    const FuzzTarget& t = GetParam();
    const fs::path out = fs::path(dir) / t.name;
    fs::create_directories(out);
    int n = 0;
    for (const Input& s : t.seeds()) {
        std::ofstream f(out / ("seed-" + std::to_string(n++)), std::ios::binary);
        f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(AllTargets()),
                         [](const testing::TestParamInfo<FuzzTarget>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tovra_fuzz
