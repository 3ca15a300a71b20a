// Command line of tovra-phone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/Messages.h"

namespace phonesim {

struct Options {
    std::string name = "Tovra Phone Simulator";
    std::array<uint8_t, 16> uid{0x70, 0x68, 0x6F, 0x6E, 0x65, 0x73, 0x69, 0x6D,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    uint16_t peerType = wire::kPeerAndroid;

    std::string listenAddress = "0.0.0.0";
    uint16_t port = wire::kPhonePort;

    // Unicast announcements; empty when switched off.
    std::string announceTo = "127.0.0.1";
    uint16_t discoveryPort = wire::kDiscoveryPort;
    // Multicast announcements to both discovery groups; off unless asked for.
    bool multicast = false;
    std::string multicastInterface;  // empty: the system's choice
    double announceInterval = 1.0;

    std::vector<wire::CamInfoEntry> sizes;
    int fps = 30;
    int keyInterval = 30;
    double toneHz = 440.0;
    bool audio = true;

    double duration = 0;     // seconds; 0 runs until a signal
    int maxConnections = 0;  // 0: no limit
    double closeAfter = 0;   // seconds per connection; 0: never
    bool hmdQuery = false;
    bool nagle = false;               // leave Nagle's algorithm on (no TCP_NODELAY)
    bool ignoreSizeRequests = false;  // stream the first offered size whatever is asked for
    bool stampClock = false;          // stamp pictures with the send time instead of the number
    bool verbose = false;
};

// Parses argv; nullopt with a message in `error` (empty after --help, with the usage text in
// `usage`).
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error);
std::string Usage();

}  // namespace phonesim
