// Kernel result codes, with the numeric values Mach uses.
#pragma once

#include <cstdint>

using kern_return_t = int;

// Zero is the only success value; every other kernel code here is positive, unlike the negative
// MIG codes in mig_errors.h.
inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ADDRESS = 1;
inline constexpr kern_return_t KERN_PROTECTION_FAILURE = 2;
inline constexpr kern_return_t KERN_NO_SPACE = 3;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr kern_return_t KERN_RESOURCE_SHORTAGE = 6;
inline constexpr kern_return_t KERN_NOT_RECEIVER = 7;
inline constexpr kern_return_t KERN_NO_ACCESS = 8;
inline constexpr kern_return_t KERN_MEMORY_FAILURE = 9;
// KERN_MEMORY_FAILURE and KERN_MEMORY_ERROR are distinct codes, 9 and 10, and must not be merged.
inline constexpr kern_return_t KERN_MEMORY_ERROR = 10;
inline constexpr kern_return_t KERN_ALREADY_IN_SET = 11;
inline constexpr kern_return_t KERN_NOT_IN_SET = 12;
inline constexpr kern_return_t KERN_NAME_EXISTS = 13;
inline constexpr kern_return_t KERN_ABORTED = 14;
inline constexpr kern_return_t KERN_INVALID_NAME = 15;
inline constexpr kern_return_t KERN_INVALID_TASK = 16;
inline constexpr kern_return_t KERN_INVALID_RIGHT = 17;
inline constexpr kern_return_t KERN_INVALID_VALUE = 18;
inline constexpr kern_return_t KERN_UREFS_OVERFLOW = 19;
inline constexpr kern_return_t KERN_INVALID_CAPABILITY = 20;
inline constexpr kern_return_t KERN_RIGHT_EXISTS = 21;
inline constexpr kern_return_t KERN_INVALID_HOST = 22;
inline constexpr kern_return_t KERN_MEMORY_PRESENT = 23;
// The numbering jumps from 23 to 46 and then to 49; values in the gaps have no name here, so code
// mapping these values cannot assume a dense range.
inline constexpr kern_return_t KERN_NOT_SUPPORTED = 46;
inline constexpr kern_return_t KERN_OPERATION_TIMED_OUT = 49;
