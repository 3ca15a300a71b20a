/*
 * Gathers fuzz inputs for the suite to replay: only regular files are taken, so subfolders are
 * skipped, and each file is read whole in binary mode into its own byte vector.
 */
#include "Corpus.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tovra_test {

std::vector<std::vector<uint8_t>> ReadCorpus(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::vector<uint8_t>> inputs;
    const char* source = std::getenv("TOVRA_SOURCE");
    if (!source) return inputs;
    const fs::path dir = fs::path(source) / folder;
    if (!fs::is_directory(dir)) return inputs;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // directory_iterator yields entries in no fixed order, so sorting the paths makes every replay
    // run the inputs in the same sequence.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return inputs;
}

}  // namespace tovra_test
