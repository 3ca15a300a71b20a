#include "Resources.h"

#include <QtGlobal>

#include <mutex>

// Q_INIT_RESOURCE must be used outside any namespace.
static void RegisterImages() {
    Q_INIT_RESOURCE(resources);
}

void InitResources() {
    static std::once_flag once;
    std::call_once(once, RegisterImages);
}
