/*
 * Converts between bytes and standard Base64 text using the + and / alphabet. Encoding packs each
 * three bytes into 24 bits and emits four characters, padding with = when the input runs short.
 * Decoding gathers six bits per character and emits a byte whenever eight bits are available.
 */
#include "Base64.h"

namespace tovra::cf {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string Base64Encode(const std::vector<UInt8>& bytes) {
    std::string out;
    // Four characters per started group of three bytes. For 4 bytes that is (4+2)/3*4 = 8
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t chunk = uint32_t{bytes[i]} << 16;
        if (i + 1 < bytes.size()) chunk |= uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < bytes.size()) chunk |= bytes[i + 2];
        out += kAlphabet[(chunk >> 18) & 63];
        out += kAlphabet[(chunk >> 12) & 63];
        // With one byte left in the last group, both trailing characters become '='; with two
        // bytes left, only the last one does.
        out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
    }
    return out;
}

std::optional<std::vector<UInt8>> Base64Decode(std::string_view text) {
    std::vector<UInt8> out;
    uint32_t chunk = 0;
    int bits = 0;
    int padding = 0;
    for (char c : text) {
        if (IsSpace(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        int value = ValueOf(c);
        // A data character after any '=' is rejected.
        if (value < 0 || padding > 0) return std::nullopt;
        chunk = (chunk << 6) | static_cast<uint32_t>(value);
        bits += 6;
        // chunk keeps older bits above the new ones, and shifting by the remaining bit count picks
        // the top eight. After two characters, bits is 12, so the byte is chunk >> 4 and 4 bits
        // stay pending. Pending bits left at the end are dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<UInt8>(chunk >> bits));
        }
    }
    // Three or more '=' characters fail.
    if (padding > 2) return std::nullopt;
    return out;
}

}  // namespace tovra::cf
