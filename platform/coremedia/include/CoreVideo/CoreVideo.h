// The CoreVideo names this platform provides.
#pragma once

#include <CoreVideo/CVImageBuffer.h>
