// The fuzz corpora kept in the repository, for the suite's replays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovra_test {

// Every file of $TOVRA_SOURCE/<folder>, in name order; none when the variable or folder is
// missing.
std::vector<std::vector<uint8_t>> ReadCorpus(const std::string& folder);

}  // namespace tovra_test
