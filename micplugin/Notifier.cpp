/*
 * Sends property-change notices to the host. NotifyNow sends the collected changes at once.
 * NotifyLater packs an object and selector into a dispatch context word, and SendLateNotice
 * unpacks it on a global queue. Both read the host through Host(), so a notice sent before
 * initialisation is dropped.
 */
#include "Notifier.h"

#include <dispatch/dispatch.h>

#include "DriverState.h"

namespace micplugin {

namespace {

// The notice travels in the context word itself: nothing to allocate, nothing left behind when
// the process ends before the queue ran it.
void* Pack(AudioObjectID object, AudioObjectPropertySelector selector) {
    static_assert(sizeof(void*) >= 8);
    // The object goes in the high 32 bits and the selector in the low 32. For example, object 3
    // becomes 3 << 32, with the selector in the low half.
    return reinterpret_cast<void*>(uintptr_t(object) << 32 | uintptr_t(selector));
}

void SendLateNotice(void* context) {
    const auto word = reinterpret_cast<uintptr_t>(context);
    // A late notice always names the global scope and the main element.
    const AudioObjectPropertyAddress address = {AudioObjectPropertySelector(word & 0xFFFFFFFFu),
                                                kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    if (AudioServerPlugInHostRef host = Host())
        host->PropertiesChanged(host, AudioObjectID(word >> 32), 1, &address);
}

}  // namespace

void NotifyNow(const Changes& changes) {
    AudioServerPlugInHostRef host = Host();
    if (host && changes.count > 0)
        host->PropertiesChanged(host, changes.object, changes.count, changes.addresses);
    // A device-list change is sent on its own, on the queue, after the immediate notices.
    if (changes.deviceListLater) NotifyLater(kPlugIn, kAudioPlugInPropertyDeviceList, 0);
}

void NotifyLater(AudioObjectID object, AudioObjectPropertySelector selector, UInt64 delayNs) {
    void* notice = Pack(object, selector);
    dispatch_queue_t queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
    if (delayNs == 0)
        dispatch_async_f(queue, notice, SendLateNotice);
    else
        dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, int64_t(delayNs)), queue, notice,
                         SendLateNotice);
}

}  // namespace micplugin
