/*
 * Parses the command line of tovra-audio-host into Options and prints its usage. ParseOptions
 * first fills in the default plug-in and storage paths, then walks argv. The three flags set
 * booleans. The six options listed in TakesValue each take the next argument, which is checked as
 * it is read. Any other word is refused. A command line that asks for no output (neither --out nor
 * --pulse) is refused unless --help was given.
 */
#include "Options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/audio/host/LoadedDriver.h"
#include "platform/audio/host/StorageHost.h"

namespace {

// Refuses a missing end pointer, trailing characters ("1.5x" stops at 'x'), text with no number at
// all ("" leaves end == text), infinity or NaN, and values outside [low, high]. `out` is changed
// only on success.
bool ParseNumber(const char* text, double low, double high, double& out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (!end || *end || end == text || !std::isfinite(v) || v < low || v > high) return false;
    out = v;
    return true;
}

// [A-Za-z0-9._-], 1 to 64 characters: what the sound server accepts as a name.
bool SaneSourceName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    // The cast to unsigned char keeps isalnum defined for bytes above 127, which a plain char
    // would pass as negative.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("._-", c)) return false;
    return true;
}

// This one list decides both whether a non-flag option is known and whether ParseOptions skips its
// next argument. A new option that takes a value must appear here and in the branches below.
bool TakesValue(const std::string& option) {
    for (const char* known :
         {"--out", "--plugin", "--storage", "--source-name", "--seconds", "--volume"})
        if (option == known) return true;
    return false;
}

}  // namespace

void PrintUsage() {
    std::printf(
        "usage: tovra-audio-host [options]\n"
        "Loads the TovraMic plug-in as the system audio server would and records its input.\n"
        "  --out FILE       write what the microphone gives as a WAV file (32-bit float, stereo,\n"
        "                   48000 Hz); \"-\" writes to standard output\n"
        "  --seconds S      record for S seconds (default: until SIGINT or SIGTERM)\n"
        "  --volume V       input level 0.0 to 1.0 set before input starts, as the system\n"
        "                   restores a user's level (default 1.0)\n"
        "  --pulse          publish the microphone as the capture source \"Tovra Webcam Audio\"\n"
        "                   in the running PulseAudio or PipeWire server while the host runs\n"
        "  --source-name N  name of that source (default tovra_webcam_audio)\n"
        "  --plugin PATH    the plug-in to load (default: the staged TovraMic.so under\n"
        "                   TOVRA_ROOT: %s)\n"
        "  --storage PATH   the host's storage file, which keeps the box's acquired flag\n"
        "                   (default %s)\n"
        "  --verbose        log the plug-in's property-change notices on standard error\n"
        "  --help           this text\n",
        LoadedDriver::PlugInPath("TovraMic").c_str(), StorageHost::DefaultPath().c_str());
}

bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
    // Defaults are set before the loop, so a later --plugin or --storage overrides them.
    o.plugin = LoadedDriver::PlugInPath("TovraMic");
    o.storage = StorageHost::DefaultPath();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The next argument is looked at for every option but used only by value-taking ones.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        double number = 0;
        if (arg == "--help") {
            o.help = true;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--pulse") {
            o.pulse = true;
        } else if (!TakesValue(arg)) {
            error = "unknown option " + arg;
            return false;
        } else if (!value) {
            error = "missing value for " + arg;
            return false;
        } else if (arg == "--out") {
            o.out = value;
        } else if (arg == "--plugin") {
            o.plugin = value;
        } else if (arg == "--storage") {
            o.storage = value;
        } else if (arg == "--source-name") {
            o.sourceName = value;
            if (!SaneSourceName(o.sourceName)) {
                error = "--source-name takes 1 to 64 of [A-Za-z0-9._-]";
                return false;
            }
        } else if (arg == "--seconds") {
            // The upper bound is 86400 × 366 = 31,622,400 seconds, one leap year.
            if (!ParseNumber(value, 0.0, 86400.0 * 366, number)) {
                error = "--seconds takes a number of seconds";
                return false;
            }
            o.seconds = number;
        } else if (arg == "--volume") {
            if (!ParseNumber(value, 0.0, 1.0, number)) {
                error = "--volume takes a level from 0.0 to 1.0";
                return false;
            }
            o.volume = float(number);
        }
        // Skips the value just used. A bad value has already returned false above, so only
        // accepted values reach this line.
        if (TakesValue(arg)) ++i;
    }
    // --help alone is accepted so that the caller can print the usage.
    if (o.out.empty() && !o.pulse && !o.help) {
        error = "nothing to do: give --out FILE, --out - or --pulse";
        return false;
    }
    return true;
}
