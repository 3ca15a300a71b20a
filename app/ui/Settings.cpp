#include "Settings.h"

#include <QSettings>

namespace settings {
namespace {
const char* const kOrganisation = "Tovra";
const char* const kApplication = "webcam";
const char* const kBlankVideo = "blankVideo";
}  // namespace

bool BlankVideo() {
    return QSettings(kOrganisation, kApplication).value(kBlankVideo, false).toBool();
}

void SetBlankVideo(bool blank) {
    QSettings store(kOrganisation, kApplication);
    store.setValue(kBlankVideo, blank);
    store.sync();  // written at once: another instance or a crash must not lose it
}

}  // namespace settings
