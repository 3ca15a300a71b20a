/*
 * Turns argv into an Options value by looking each argument up in two static tables. One holds
 * flags that only set a field; the other holds options that take a value and parse it with a
 * setter lambda. A value comes either after '=' in the same argument or from the next argument.
 * The first rejected value, unknown name or missing value ends parsing with a message. Usage holds
 * the matching help text.
 */
#include "Options.h"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>
#include <string_view>

namespace phonesim {
namespace {

// Accepts the whole text only as a base-10 number within [lo, hi]. from_chars rejects leading
// spaces and '+', and a value too large for T fails as out of range. out stays unchanged on
// failure.
template <typename T>
bool ParseNumber(std::string_view text, T& out, T lo, T hi) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi)
        return false;
    out = value;
    return true;
}

// Uses base 16 via from_chars, so upper- and lowercase digits work but a 0x prefix does not.
bool ParseHexByte(std::string_view text, uint8_t& out) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size() || value > 255) return false;
    out = static_cast<uint8_t>(value);
    return true;
}

// Needs exactly 32 digits, two per byte in order. Parsing into a copy leaves uid untouched when
// any pair is bad.
bool ParseUidHex(std::string_view text, std::array<uint8_t, 16>& uid) {
    if (text.size() != 32) return false;
    std::array<uint8_t, 16> parsed{};
    for (size_t i = 0; i < 16; ++i)
        if (!ParseHexByte(text.substr(2 * i, 2), parsed[i])) return false;
    uid = parsed;
    return true;
}

// Splits at the first 'x': "1280x720" gives 1280 by 720, while "1280x720x3" fails because "720x3"
// is not a number. Each side must be 1 to 16384, and the third field is always 0.
bool ParseSize(std::string_view text, wire::CamInfoEntry& entry) {
    const size_t x = text.find('x');
    if (x == std::string_view::npos) return false;
    entry = wire::CamInfoEntry{0, 0, 0};
    return ParseNumber<int32_t>(text.substr(0, x), entry.width, 1, 16384) &&
           ParseNumber<int32_t>(text.substr(x + 1), entry.height, 1, 16384);
}

// Comma-separated sizes replace the previous list. A trailing comma ends the loop after the last
// entry, and an empty value yields an empty list. More than 64 entries fail only after all have
// been parsed.
bool ParseSizes(std::string_view text, std::vector<wire::CamInfoEntry>& sizes) {
    sizes.clear();
    while (!text.empty()) {
        const size_t comma = text.find(',');
        wire::CamInfoEntry entry;
        if (!ParseSize(text.substr(0, comma), entry)) return false;
        sizes.push_back(entry);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return sizes.size() <= 64;
}

// strtod needs a NUL-terminated string, hence the copy. The !(value >= 0) test rejects NaN as well
// as negatives, and the 1e6 cap also rejects infinity. Leading spaces are skipped by strtod.
bool ParseSeconds(std::string_view text, double& out) {
    char* end = nullptr;
    const std::string copy(text);
    const double value = std::strtod(copy.c_str(), &end);
    if (copy.empty() || *end != '\0' || !(value >= 0) || value > 1e6) return false;
    out = value;
    return true;
}

using Setter = std::function<bool(Options&, std::string_view)>;

// Built once on first use. The keys are string literals, so the string_view keys stay valid for
// the program's lifetime.
const std::map<std::string_view, Setter>& ValueOptions() {
    static const std::map<std::string_view, Setter> table = {
        {"--name",
         [](Options& o, std::string_view v) {
             o.name = v;
             // The name is stored before its length is checked, but a name of 256 bytes or more
             // still fails the whole parse.
             return v.size() < 256;
         }},
        {"--uid", [](Options& o, std::string_view v) { return ParseUidHex(v, o.uid); }},
        {"--type",
         [](Options& o, std::string_view v) {
             return ParseNumber<uint16_t>(v, o.peerType, 0, 65535);
         }},
        {"--listen",
         [](Options& o, std::string_view v) {
             o.listenAddress = v;
             return !v.empty();
         }},
        {"--port",
         [](Options& o, std::string_view v) { return ParseNumber<uint16_t>(v, o.port, 1, 65535); }},
        {"--announce-to",
         [](Options& o, std::string_view v) {
             // "none" switches unicast announcements off by storing an empty target. An empty
             // value is rejected.
             o.announceTo = v == "none" ? "" : std::string(v);
             return !v.empty();
         }},
        {"--discovery-port",
         [](Options& o, std::string_view v) {
             return ParseNumber<uint16_t>(v, o.discoveryPort, 1, 65535);
         }},
        {"--multicast-if",
         [](Options& o, std::string_view v) {
             // Setting an interface turns multicast on, as --multicast would.
             o.multicast = true;
             o.multicastInterface = v;
             return !v.empty();
         }},
        {"--announce-interval",
         [](Options& o, std::string_view v) {
             return ParseSeconds(v, o.announceInterval) && o.announceInterval >= 0.05;
         }},
        {"--sizes", [](Options& o, std::string_view v) { return ParseSizes(v, o.sizes); }},
        {"--fps", [](Options& o, std::string_view v) { return ParseNumber(v, o.fps, 1, 120); }},
        {"--keyint",
         [](Options& o, std::string_view v) { return ParseNumber(v, o.keyInterval, 1, 600); }},
        {"--tone",
         [](Options& o, std::string_view v) {
             // The tone must lie strictly between 0 and 24000 Hz.
             return ParseSeconds(v, o.toneHz) && o.toneHz > 0 && o.toneHz < 24000;
         }},
        {"--duration", [](Options& o, std::string_view v) { return ParseSeconds(v, o.duration); }},
        {"--max-connections",
         [](Options& o, std::string_view v) {
             return ParseNumber(v, o.maxConnections, 0, 1000000);
         }},
        {"--close-after",
         [](Options& o, std::string_view v) { return ParseSeconds(v, o.closeAfter); }},
    };
    return table;
}

// Options that take no value; each lambda sets one field.
const std::map<std::string_view, std::function<void(Options&)>>& FlagOptions() {
    static const std::map<std::string_view, std::function<void(Options&)>> table = {
        {"--multicast", [](Options& o) { o.multicast = true; }},
        {"--no-audio", [](Options& o) { o.audio = false; }},
        {"--hmd-query", [](Options& o) { o.hmdQuery = true; }},
        {"--nagle", [](Options& o) { o.nagle = true; }},
        {"--ignore-size-requests", [](Options& o) { o.ignoreSizeRequests = true; }},
        {"--stamp-clock", [](Options& o) { o.stampClock = true; }},
        {"--verbose", [](Options& o) { o.verbose = true; }},
    };
    return table;
}

}  // namespace

std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
    Options o;
    // Defaults are set before the loop, so a --sizes option replaces all four.
    o.sizes = {{640, 480, 0}, {1280, 720, 0}, {1920, 1080, 0}, {3840, 2160, 0}};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool hasValue = false;
        // Only arguments starting with -- are split at the first '=': --port=5000 gives the name
        // --port and the value 5000.
        if (const size_t eq = arg.find('=');
            arg.starts_with("--") && eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        // Returns nullopt with an empty error, which separates a help request from a failed parse.
        if (arg == "--help" || arg == "-h") {
            error.clear();
            return std::nullopt;
        }
        // A flag written with a value, such as --nagle=1, is not matched as a flag. It then fails
        // as an unknown option because the value table lacks it.
        if (auto flag = FlagOptions().find(arg); flag != FlagOptions().end() && !hasValue) {
            flag->second(o);
            continue;
        }
        auto setter = ValueOptions().find(arg);
        if (setter == ValueOptions().end()) {
            error = "unknown option " + std::string(arg);
            return std::nullopt;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                error = "missing value for " + std::string(arg);
                return std::nullopt;
            }
            // The next argument is taken as the value even if it starts with --, so --name
            // --verbose sets the name to "--verbose".
            value = argv[++i];
        }
        // Later occurrences of an option overwrite earlier ones.
        if (!setter->second(o, value)) {
            error = "bad value for " + std::string(arg) + ": " + std::string(value);
            return std::nullopt;
        }
    }
    return o;
}

std::string Usage() {
    // The help lists two peer types, but --type accepts any number from 0 to 65535.
    return R"(usage: tovra-phone [options]
Simulates a phone: announces itself, accepts the application's connection, streams an H.264 test
picture and an Opus tone, answers camera buttons; prints a JSON summary on exit.
  --name TEXT              display name (default "Tovra Phone Simulator")
  --uid HEX32              identifier, 32 hexadecimal digits
  --type N                 peer type (2 Android, 7 other phone; default 2)
  --listen ADDR            TCP listen address (default 0.0.0.0; "::" for IPv6)
  --port N                 TCP port (default 4699)
  --announce-to ADDR|none  unicast announcement target (default 127.0.0.1)
  --discovery-port N       UDP port of announcements (default 4698)
  --multicast              also announce to the IPv4 and IPv6 discovery groups
  --multicast-if IFNAME    announce to the groups through this interface (implies --multicast)
  --announce-interval S    seconds between announcements (default 1)
  --sizes WxH,...          camera sizes offered (default 640x480,1280x720,1920x1080,3840x2160)
  --fps N                  video frame rate (default 30)
  --keyint N               frames between key frames (default 30)
  --tone HZ                audio tone frequency (default 440)
  --no-audio               send no audio
  --duration S             stop after S seconds (default: run until SIGINT/SIGTERM)
  --max-connections N      stop after serving N connections
  --close-after S          end each connection with CloseConnectionMsg after S seconds
  --hmd-query              send HmdQueryMsg after connecting and count the answers
  --nagle                  leave Nagle's algorithm on (the default sets TCP_NODELAY)
  --ignore-size-requests   stream the first of --sizes from the start; VideoSizeMsg is counted
                           but changes nothing
  --stamp-clock            stamp each picture with CLOCK_MONOTONIC milliseconds modulo 2^24,
                           taken just before it is encoded and sent, instead of the frame
                           number, so that a receiver on this machine measures true latency
  --verbose                log events to stderr
)";
}

}  // namespace phonesim
