/*
 * Parses the camera client's command line in one pass over argv. Flags set booleans; each valued
 * option takes the next argument and checks its range, and any bad or unknown argument prints a
 * message and returns nullopt with exit code 2. --help prints the usage text and returns nullopt
 * with exit code 0. When none of --list, --seconds or --frames is given, the run lasts 5 seconds.
 */
#include "Options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace camclient {
namespace {

constexpr char kHelp[] =
    "Usage: tovra-camera-client [options]\n"
    "A camera-using program: loads the CoreMediaIO plug-ins under\n"
    "$TOVRA_ROOT/Library/CoreMediaIO/Plug-Ins/DAL and streams from a camera.\n"
    "\n"
    "  --list            print the devices, their streams and formats as JSON and exit\n"
    "  --device N        use the N-th device of the list (default 0)\n"
    "  --size WxH        choose the format of that size before starting (e.g. 1920x1080)\n"
    "  --seconds S       stream for S seconds\n"
    "  --frames N        stop after N frames (bounded by --timeout)\n"
    "  --timeout S       longest run when waiting for --frames (default 30)\n"
    "  --png FILE        save the last picture as PNG\n"
    "  --y4m FILE        write every picture as YUV4MPEG2 (4:2:2); '-' is standard output;\n"
    "                    pictures that arrive while the output is behind are left out and\n"
    "                    counted (y4m_skipped)\n"
    "  --stall           start the stream but never take a buffer (a frozen program)\n"
    "  --reopen          when the camera goes away (its assistant died) and comes back, stream\n"
    "                    from it again, as a program that follows the device list does\n"
    "  --progress S      every S seconds print a JSON line on standard error: frames so far,\n"
    "                    fps and frame-stamp latency since the previous line\n"
    "  --stamp-clock     read the picture stamp as the phone's send time (tovra-phone\n"
    "                    --stamp-clock: CLOCK_MONOTONIC ms modulo 2^24, on this machine) and\n"
    "                    report phone_to_program_latency_p50_ms/_p99_ms, the time from that\n"
    "                    stamp to dequeue, in the summary and the progress lines\n"
    "  --help            this text\n"
    "\n"
    "At the end a JSON summary goes to standard output (standard error with --y4m -): frames,\n"
    "fps, sizes, sequence numbers, time-stamp continuity, discontinuity flags, host-time\n"
    "attachments, latency from the frame's host time to dequeue, and the frame numbers that\n"
    "tovra-phone stamps into its pictures.\n";

// Accepts "1920x1080" as a number, one character that must be 'x', and a number; each side must be
// 1 to 16384. Text after the height is not checked, since sscanf still reports three fields.
bool ParseSize(const char* text, Options& options) {
    int width = 0, height = 0;
    char x = 0;
    if (std::sscanf(text, "%d%c%d", &width, &x, &height) != 3 || x != 'x' || width <= 0 ||
        height <= 0 || width > 16384 || height > 16384)
        return false;
    options.width = width;
    options.height = height;
    return true;
}

// The whole text must be a number: strtod must consume at least one character and stop at the
// terminator. The value must lie in [0, 1e7), so negative numbers are refused here, and each
// option adds its own lower bound.
bool ParseNumber(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && out >= 0 && out < 1e7;
}

}  // namespace

std::optional<Options> ParseOptions(int argc, char** argv, int* exit_code) {
    Options options;
    auto fail = [&](const char* what, const char* arg) -> std::optional<Options> {
        std::fprintf(stderr, "tovra-camera-client: %s %s (see --help)\n", what, arg ? arg : "");
        *exit_code = 2;
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // The next argument is looked at for every option, but only options that call takes_value
        // consume it.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        double number = 0;
        // Advances i past the value only when one exists; the comma expression makes the increment
        // part of a true result.
        auto takes_value = [&] { return value != nullptr && (++i, true); };
        if (std::strcmp(arg, "--help") == 0) {
            std::fputs(kHelp, stdout);
            *exit_code = 0;
            return std::nullopt;
        } else if (std::strcmp(arg, "--list") == 0) {
            options.list = true;
        } else if (std::strcmp(arg, "--reopen") == 0) {
            options.reopen = true;
        } else if (std::strcmp(arg, "--stamp-clock") == 0) {
            options.stampClock = true;
        } else if (std::strcmp(arg, "--stall") == 0) {
            options.stall = true;
        } else if (std::strcmp(arg, "--size") == 0) {
            // With no value left, value is null and fail prints an empty string in its place.
            if (!takes_value() || !ParseSize(value, options)) return fail("bad --size", value);
        } else if (std::strcmp(arg, "--seconds") == 0) {
            if (!takes_value() || !ParseNumber(value, number)) return fail("bad --seconds", value);
            options.seconds = number;
        } else if (std::strcmp(arg, "--frames") == 0) {
            if (!takes_value() || !ParseNumber(value, number) || number < 1)
                return fail("bad --frames", value);
            // Fractions are truncated after the lower bound is checked: --frames 2.9 gives 2.
            options.frames = static_cast<long>(number);
        } else if (std::strcmp(arg, "--timeout") == 0) {
            if (!takes_value() || !ParseNumber(value, number)) return fail("bad --timeout", value);
            options.timeout = number;
        } else if (std::strcmp(arg, "--progress") == 0) {
            if (!takes_value() || !ParseNumber(value, number) || number < 0.1)
                return fail("bad --progress", value);
            options.progress = number;
        } else if (std::strcmp(arg, "--device") == 0) {
            if (!takes_value() || !ParseNumber(value, number)) return fail("bad --device", value);
            // Truncated the same way: --device 1.7 selects index 1.
            options.device = static_cast<int>(number);
        } else if (std::strcmp(arg, "--png") == 0) {
            if (!takes_value()) return fail("--png needs a file", nullptr);
            options.png = value;
        } else if (std::strcmp(arg, "--y4m") == 0) {
            if (!takes_value()) return fail("--y4m needs a file or -", nullptr);
            options.y4m = value;
        } else {
            return fail("unknown option", arg);
        }
    }
    // With --frames alone, seconds stays unset so that the frame count decides the length of the
    // run.
    if (!options.list && !options.seconds && !options.frames) options.seconds = 5;
    return options;
}

}  // namespace camclient
