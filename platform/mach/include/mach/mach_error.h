// Human-readable texts for kernel, message and MIG result codes.
#pragma once

#include <mach/kern_return.h>

using mach_error_t = kern_return_t;

const char* mach_error_string(mach_error_t error_value);
void mach_error(const char* str, mach_error_t error_value);
