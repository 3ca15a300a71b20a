// Command line of tovra-audio-host.
#pragma once

#include <string>

struct Options {
    std::string plugin;   // path of TovraMic.so
    std::string storage;  // the host's storage file
    std::string out;      // WAV file, "-" for standard output, empty for none
    double seconds = 0;   // 0: until stopped
    float volume = 1.0f;  // input level restored before IO starts
    bool verbose = false;
    bool pulse = false;  // publish a capture source in the PulseAudio/PipeWire server
    std::string sourceName = "tovra_webcam_audio";
    bool help = false;
};

// False with a message in `error` for a bad command line.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);
void PrintUsage();
