// Command line of tovra-camera-client.
#pragma once

#include <optional>
#include <string>

namespace camclient {

struct Options {
    bool list = false;
    bool stall = false;
    bool reopen = false;               // stream again when the camera goes away and comes back
    std::optional<int> width, height;  // --size WxH
    std::optional<double> seconds;
    std::optional<long> frames;
    double timeout = 30;  // upper bound of a run that waits for --frames
    int device = 0;       // index in the device list
    std::string png;
    std::string y4m;                 // "-" for standard output
    std::optional<double> progress;  // seconds between progress lines on standard error
    bool stampClock = false;         // the phone stamps its send time (tovra-phone --stamp-clock)
};

// Parses ARGV; returns nullopt after printing help (*EXIT_CODE 0) or an error (*EXIT_CODE 2).
std::optional<Options> ParseOptions(int argc, char** argv, int* exit_code);

}  // namespace camclient
