/*
 * Turns the command line into Options, starting with both devices on and the host's default
 * storage path. Arguments are read in order. An unknown one, or a --timings or --storage with no
 * value after it, ends parsing with exit code 2, and so does turning off both devices.
 */
#include "Options.h"

#include "platform/audio/host/StorageHost.h"

#include <cstdio>
#include <string_view>

namespace desktop {
namespace {

void PrintUsage() {
    std::printf(
        "usage: tovra-pipewire [options]\n"
        "Publishes Tovra Webcam's camera (\"Tovra Webcam\", node tovra-webcam) and microphone\n"
        "(\"Tovra Webcam Audio\", node tovra-webcam-audio) as PipeWire devices while it runs, so\n"
        "that every program of the desktop can use them. SIGINT or SIGTERM ends it.\n"
        "  --no-camera       do not publish the camera\n"
        "  --no-microphone   do not publish the microphone\n"
        "  --storage PATH    the microphone host's storage file (default %s)\n"
        "  --timings FILE    write \"sequence arrival_ns queued_ns\" per picture handed on\n"
        "                    (the monotonic clock), for measuring the delay added here\n"
        "  --verbose         report negotiations and the camera's state on standard error\n"
        "  --help            this text\n"
        "The plug-ins are found under TOVRA_ROOT (default: the folder above this program's bin/\n"
        "when the plug-in tree is there, else /).\n",
        StorageHost::DefaultPath().c_str());
}

}  // namespace

std::optional<Options> ParseOptions(int argc, char** argv, int* exit_code) {
    Options options;
    options.storage = StorageHost::DefaultPath();
    // Repeated options overwrite earlier ones, e.g. with two --storage values the last one is
    // kept.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Help returns at once, whatever follows, and the options already parsed are dropped.
        if (arg == "--help" || arg == "-h") {
            PrintUsage();
            *exit_code = 0;
            return std::nullopt;
        }
        if (arg == "--no-camera") {
            options.camera = false;
        } else if (arg == "--no-microphone") {
            options.microphone = false;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--timings" && i + 1 < argc) {
            options.timings = argv[++i];
        } else if (arg == "--storage" && i + 1 < argc) {
            options.storage = argv[++i];
        } else {
            std::fprintf(stderr, "tovra-pipewire: unknown option %s (see --help)\n", argv[i]);
            *exit_code = 2;
            return std::nullopt;
        }
    }
    // Checked after the whole line, so the order of --no-camera and --no-microphone does not
    // matter.
    if (!options.camera && !options.microphone) {
        std::fprintf(stderr, "tovra-pipewire: nothing to publish\n");
        *exit_code = 2;
        return std::nullopt;
    }
    return options;
}

}  // namespace desktop
