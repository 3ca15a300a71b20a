// Runs the fuzz target over the seeds, the corpus kept in the repository and a fixed number of
// deterministic mutations of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "GifWriter.h"
#include "shared/LazyCat.h"
#include "tests/support/Corpus.h"

// Defined by the fuzz target, which traps on any failed check, so this test passes as long as
// every call returns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Returns the replay inputs: the embedded GIF, two GIFs built with WriteGif, then whatever
// ReadCorpus yields for the corpus directory.
std::vector<std::vector<uint8_t>> Seeds() {
    using namespace giftest;
    std::vector<std::vector<uint8_t>> seeds = {{lazy_cat, lazy_cat + lazy_cat_size}};
    Image img;
    img.width = 9;
    img.height = 7;
    img.interlaced = true;
    img.minCodeSize = 2;
    // 63 indexes fill the 9 x 7 image. i * 5 % 4 stays in 0..3, inside the four-colour table and
    // below the clear code 4 of minCodeSize 2.
    for (int i = 0; i < 63; ++i)
        img.indexes.push_back(static_cast<uint8_t>(i * 5 % 4));
    Screen screen{9, 7, {{{1, 2, 3}}, {{4, 5, 6}}, {{7, 8, 9}}, {{10, 11, 12}}}, 1};
    seeds.push_back(WriteGif(screen, {img}));
    img.transparent = true;
    img.disposal = 2;
    img.left = 3;
    // The second written seed has two images without clear codes, both starting at column 3 of the
    // 9-wide screen.
    seeds.push_back(WriteGif(screen, {img, img}, false));
    for (std::vector<uint8_t>& m : tovra_test::ReadCorpus("tests/gif/corpus"))
        seeds.push_back(std::move(m));
    return seeds;
}

// A small deterministic generator, so failures can be replayed.
struct Rng {
    uint64_t s;
    uint32_t Next() {
        // Takes one 64-bit linear congruential step and returns the top 31 bits of the state.
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(s >> 33);
    }
};

std::vector<uint8_t> Mutate(std::vector<uint8_t> v, Rng& rng) {
    // Makes one to four edits. A truncation to length zero ends the loop early.
    int edits = 1 + rng.Next() % 4;
    for (int e = 0; e < edits && !v.empty(); ++e) {
        size_t at = rng.Next() % v.size();
        switch (rng.Next() % 5) {
            case 0:
                v[at] ^= static_cast<uint8_t>(1u << (rng.Next() % 8));
                break;
            case 1:
                v[at] = static_cast<uint8_t>(rng.Next());
                break;
            case 2:
                v[at] = (rng.Next() & 1) ? 0xFF : 0x00;
                break;
            case 3:
                // Truncates at the chosen position. Case 4 inserts before that position, so an
                // insertion never lands at the end.
                v.resize(at);
                break;
            case 4:
                v.insert(v.begin() + at, static_cast<uint8_t>(rng.Next()));
                break;
        }
    }
    return v;
}

}  // namespace

TEST(GifFuzzReplay, SeedsAndMutations) {
    auto seeds = Seeds();
    for (const auto& s : seeds)
        LLVMFuzzerTestOneInput(s.data(), s.size());
    // The fixed seed makes every run replay the same 20000 mutations.
    Rng rng{2026};
    size_t runs = 0;
    while (runs < 20000) {
        // Cycles round-robin over the seeds. Mutate works on a copy, so the seed stays unchanged.
        const auto& seed = seeds[runs % seeds.size()];
        std::vector<uint8_t> m = Mutate(seed, rng);
        LLVMFuzzerTestOneInput(m.data(), m.size());
        ++runs;
    }
    RecordProperty("runs", static_cast<int>(runs));
    std::printf("mutations run: %zu\n", runs);
}
