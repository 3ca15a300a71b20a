// Property-change notices to the host: at once (after the state mutex is released) or later,
// as a block on a global dispatch queue.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include "PropertyTable.h"

namespace micplugin {

void NotifyNow(const Changes& changes);

// Tells the host, `delayNs` from now on a global queue, that `selector` of `object` changed.
void NotifyLater(AudioObjectID object, AudioObjectPropertySelector selector, UInt64 delayNs);

}  // namespace micplugin
