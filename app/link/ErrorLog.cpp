#include "ErrorLog.h"

#include <QSettings>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/ClockAndErrors.h"

namespace {
const char* const kPending = "erd";
const char* const kLegacy = "err";

// Reports come from every worker thread: without this two first errors could both see an empty
// log and the later one would replace the one that must be kept.
std::mutex gLogMutex;

void AppendToErrorLog(const char* desc) {
    std::lock_guard<std::mutex> hold(gLogMutex);
    QSettings settings("Tovra", "webcam");
    if (settings.contains(kPending)) return;  // the first error is kept until collected
    char text[kErrorDescMax + 1];
    snprintf(text, sizeof text, "q:%s", desc ? desc : "");
    settings.setValue(kPending, QString::fromUtf8(text));
}

}  // namespace

void InstallErrorLog() {
    SetErrorSink(&AppendToErrorLog);
}

bool GetErrorDesc(char* dst) {
    std::lock_guard<std::mutex> hold(gLogMutex);
    QSettings settings("Tovra", "webcam");
    if (settings.contains(kLegacy)) settings.remove(kLegacy);
    if (!settings.contains(kPending)) return false;
    const QByteArray text = settings.value(kPending).toString().toUtf8();
    const size_t n = std::min<size_t>(size_t(text.size()), kErrorDescMax);
    if (dst) {
        std::memcpy(dst, text.constData(), n);
        dst[n] = '\0';
    }
    settings.remove(kPending);
    return true;
}
