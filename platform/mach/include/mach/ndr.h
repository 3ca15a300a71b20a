// Network data representation record of MIG messages.
#pragma once

#include <cstdint>

struct NDR_record_t {
    uint8_t mig_vers;
    uint8_t if_vers;
    uint8_t reserved1;
    uint8_t mig_encoding;
    uint8_t int_rep;
    uint8_t char_rep;
    uint8_t float_rep;
    uint8_t reserved2;
};
static_assert(sizeof(NDR_record_t) == 8);

inline constexpr uint8_t NDR_PROTOCOL_2_0 = 0;
inline constexpr uint8_t NDR_INT_BIG_ENDIAN = 0;
inline constexpr uint8_t NDR_INT_LITTLE_ENDIAN = 1;
inline constexpr uint8_t NDR_FLOAT_IEEE = 0;
inline constexpr uint8_t NDR_CHAR_ASCII = 0;

// This host's representation: little-endian integers, ASCII, IEEE floats.
extern const NDR_record_t NDR_record;
