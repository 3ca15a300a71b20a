// Scalar types shared by the CoreMedia calls.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

using CMItemCount = CFIndex;
using CMItemIndex = CFIndex;
