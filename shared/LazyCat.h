// The idle animation, a GIF compiled into the program.
#pragma once

#include <cstddef>

extern const unsigned char lazy_cat[];
extern const size_t lazy_cat_size;
