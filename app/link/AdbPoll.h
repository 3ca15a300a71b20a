// Android phones on USB, reached through the Android debug bridge "./adb" in the working
// directory: each ready device i gets local TCP port 4699 + i forwarded to its port 4699, and the
// first four are offered as peers at 127.0.0.1.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class StopEvent;

struct UsbPeer {
    uint8_t uid[16];      // {k, 0, ..., 0}, k = 1..4
    sockaddr_in address;  // 127.0.0.1, port 4698 + k
};

class CAdbPoll {
public:
    static constexpr const char* kAdbPath = "./adb";
    static constexpr size_t kMaxUsbPeers = 4;
    static constexpr int kFirstLocalPort = 4699;
    static constexpr size_t kMaxSerialLength = 128;

    // One poll: lists the ready devices, forwards a local port to each, and returns the phones
    // to offer (at most four). Stops early, killing a running bridge command, when `stop` is
    // signalled.
    static std::vector<UsbPeer> Poll(const StopEvent& stop);
    // Ends the bridge's background server and waits for the command to finish.
    static void KillServer();

    // Serials of the ready devices in a "devices" listing, in listed order. Serials outside the
    // bridge's own character set are left out: they are never passed on to a command.
    static std::vector<std::string> ParseDevices(std::string_view output);
    static bool IsSafeSerial(std::string_view serial);
    static std::vector<std::string> ForwardCommand(const std::string& serial, size_t index);
    static UsbPeer MakeUsbPeer(size_t k);
};
