/*
 * Drives the Android debug bridge as a child program. Poll runs its device listing, and
 * ParseDevices keeps the serials of ready devices that pass IsSafeSerial. ForwardCommand forwards
 * one local port per device, and MakeUsbPeer turns the first four into loopback peers whose ports
 * match those forwards. KillServer ends the bridge's server.
 */
#include "AdbPoll.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "StopEvent.h"
#include "Subprocess.h"
#include "common/ClockAndErrors.h"

namespace {

// A start failure that means "there is no usable bridge here", which is not worth a report.
bool BridgeMissing(int err) {
    // Errors a failed start gives when the program is absent, not executable or not reachable
    // along its path.
    return err == ENOENT || err == EACCES || err == ENOEXEC || err == ENOTDIR || err == ELOOP ||
           err == EPERM;
}

std::string_view TrimRight(std::string_view s) {
    const size_t end = s.find_last_not_of(" \t\n\v\f\r");
    // An all-whitespace string gives an empty view, which IsSafeSerial then refuses.
    return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

}  // namespace

bool CAdbPoll::IsSafeSerial(std::string_view serial) {
    // A leading '-' is refused, so the serial can never be read as an option of the bridge
    // command.
    if (serial.empty() || serial.size() > kMaxSerialLength || serial.front() == '-') return false;
    for (const char c : serial) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> CAdbPoll::ParseDevices(std::string_view output) {
    static constexpr std::string_view kReady = "device\n";
    std::vector<std::string> serials;
    size_t start = 0;
    // Only lines that end in a newline are looked at; a last line without one is ignored.
    for (size_t nl; (nl = output.find('\n', start)) != std::string_view::npos; start = nl + 1) {
        const std::string_view line = output.substr(start, nl + 1 - start);  // keeps its "\n"
        if (line.size() < kReady.size()) continue;
        // A ready device's line holds its serial, whitespace and the state "device"; lines in
        // other states do not contain "device\n".
        const size_t at = line.find(kReady);
        if (at == std::string_view::npos) continue;
        const std::string_view serial = TrimRight(line.substr(0, at));
        if (IsSafeSerial(serial))
            serials.emplace_back(serial);
        else
            EmptyFunc();
    }
    return serials;
}

std::vector<std::string> CAdbPoll::ForwardCommand(const std::string& serial, size_t index) {
    return {kAdbPath,
            "-s",
            serial,
            "forward",
            "tcp:" + std::to_string(kFirstLocalPort + index),
            "tcp:" + std::to_string(kFirstLocalPort)};
}

UsbPeer CAdbPoll::MakeUsbPeer(size_t k) {
    UsbPeer p{};
    p.uid[0] = uint8_t(k);
    p.address.sin_family = AF_INET;
    // k counts from 1 while forward indices count from 0, so peer k = 1 gets port 4699, the port
    // forwarded for the first device.
    p.address.sin_port = htons(uint16_t(kFirstLocalPort - 1 + k));
    p.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return p;
}

std::vector<UsbPeer> CAdbPoll::Poll(const StopEvent& stop) {
    const ProgramRun listing = RunProgram({kAdbPath, "devices"}, &stop);
    if (!listing.started && !BridgeMissing(listing.error)) MyErr(errc::kAdbNotStarted);
    const std::vector<std::string> devices = ParseDevices(listing.output);
    // Every listed device is forwarded, even beyond the four offered; stop is checked between
    // commands.
    for (size_t i = 0; i < devices.size() && !stop.IsSet(); ++i)
        RunProgram(ForwardCommand(devices[i], i), &stop);
    std::vector<UsbPeer> peers;
    for (size_t k = 1; k <= devices.size() && k <= kMaxUsbPeers; ++k)
        peers.push_back(MakeUsbPeer(k));
    return peers;
}

void CAdbPoll::KillServer() {
    RunProgram({kAdbPath, "kill-server"});
}
