#include "Notifier.h"

#include <dispatch/dispatch.h>

#include "DriverState.h"

namespace micplugin {

namespace {

struct LateNotice {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
};

void SendLateNotice(void* context) {
    auto* notice = static_cast<LateNotice*>(context);
    if (AudioServerPlugInHostRef host = Host())
        host->PropertiesChanged(host, notice->object, 1, &notice->address);
    delete notice;
}

}  // namespace

void NotifyNow(const Changes& changes) {
    AudioServerPlugInHostRef host = Host();
    if (host && changes.count > 0)
        host->PropertiesChanged(host, changes.object, changes.count, changes.addresses);
    if (changes.deviceListLater) NotifyLater(kPlugIn, kAudioPlugInPropertyDeviceList, 0);
}

void NotifyLater(AudioObjectID object, AudioObjectPropertySelector selector, UInt64 delayNs) {
    auto* notice = new LateNotice{
        object, {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}};
    dispatch_queue_t queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
    if (delayNs == 0)
        dispatch_async_f(queue, notice, SendLateNotice);
    else
        dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, int64_t(delayNs)), queue, notice,
                         SendLateNotice);
}

}  // namespace micplugin
