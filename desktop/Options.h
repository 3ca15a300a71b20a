// Command line of tovra-pipewire.
#pragma once

#include <optional>
#include <string>

namespace desktop {

struct Options {
    bool camera = true;
    bool microphone = true;
    bool verbose = false;
    std::string storage;  // the microphone host's storage file
    std::string timings;  // per-picture times for measurements
};

// Parses ARGV; nullopt after printing help (*EXIT_CODE 0) or an error (*EXIT_CODE 2).
std::optional<Options> ParseOptions(int argc, char** argv, int* exit_code);

}  // namespace desktop
